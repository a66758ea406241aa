// The user's proxy as the system's browser finds it: the Internet settings of
// the current user; with auto-detection or a proxy script, WinHTTP's answer
// for the URL (the fixed proxy and its bypass list when neither gives one).
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <winhttp.h>

#include "base/url.h"
#include "platform/proxy_text.h"

namespace solvane::platform::win32 {

namespace {

// What WinHTTP hands over in memory of its own.
struct GlobalText {
    ~GlobalText() {
        if (text) GlobalFree(text);
    }
    std::string get() const { return text ? narrow(text) : std::string(); }
    LPWSTR text = nullptr;
};

// One session for every lookup, made on first use (WinHTTP keeps what it
// found of a proxy script there). A script that cannot be reached holds a
// lookup for a few seconds at most.
HINTERNET lookupSession() {
    static const HINTERNET session = [] {
        HINTERNET made =
            WinHttpOpen(L"solvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (made) WinHttpSetTimeouts(made, 5000, 5000, 5000, 5000);
        return made;
    }();
    return session;
}

std::optional<OsServices::Proxy> fromList(const std::string& list, const std::string& bypass, const Url& url) {
    const int port = url.port().value_or(Url::defaultPort(url.scheme()).value_or(80));
    if (!bypass.empty() && bypassedByWindowsList(bypass, url.scheme(), url.host(), port)) return std::nullopt;
    auto proxy = proxyFromWindowsList(list, url.scheme());
    if (!proxy) return std::nullopt;
    return OsServices::Proxy{std::move(*proxy), true};
}

}  // namespace

std::optional<OsServices::Proxy> userProxyFor(const std::string& address) {
    const auto url = Url::parse(address);
    if (!url.ok() || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
    GlobalText autoConfigUrl{settings.lpszAutoConfigUrl}, fixed{settings.lpszProxy}, bypass{settings.lpszProxyBypass};

    if (settings.fAutoDetect || autoConfigUrl.text) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (settings.fAutoDetect) {
            options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (autoConfigUrl.text) {
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = autoConfigUrl.text;
        }
        options.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO found{};
        if (HINTERNET session = lookupSession();
            session && WinHttpGetProxyForUrl(session, wide(address).c_str(), &options, &found)) {
            GlobalText list{found.lpszProxy}, foundBypass{found.lpszProxyBypass};
            if (found.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !list.text) return std::nullopt;
            return fromList(list.get(), foundBypass.get(), *url);
        }
        // No script was found or it failed: the fixed settings, as the browser has it.
    }
    if (!fixed.text) return std::nullopt;
    return fromList(fixed.get(), bypass.get(), *url);
}

}  // namespace solvane::platform::win32
