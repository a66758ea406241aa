/*
 * Turns proxy settings written as text into one proxy URL, and decides whether a host is exempt
 * from the proxy. Both Windows functions cut their list into entries with the same splitter. Proxy
 * entries, and GIO's URIs too, then go through one normaliser that settles the scheme and adds a
 * missing port; bypass entries go to a wildcard matcher instead. Nothing is kept between calls.
 */
#include "platform/proxy_text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace solvane::platform {

namespace {

bool isSeparator(char c, std::string_view separators) {
    return separators.find(c) != std::string_view::npos;
}

// Runs of separators count as one, so no part is ever empty and callers may read a part's first
// character unchecked. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i], separators)) ++i;
        std::size_t end = i;
        while (end < text.size() && !isSeparator(text[end], separators)) ++end;
        if (end > i) parts.push_back(text.substr(i, end - i));
        i = end;
    }
    return parts;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// "[user:password@]host[:port]" (a host in brackets for IPv6) with the port the scheme's
// proxies listen on added when none is given: the HTTP client's own default
// is 1080 for every kind.
std::string withPort(std::string_view authority, std::string_view scheme) {
    // The last '@' ends the credentials, so the colon in "user:password@" is not taken for a
    // port's.
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    const std::size_t close = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    // A colon inside the brackets belongs to the IPv6 address. In "[::1]" the last colon comes
    // before ']', so a port is added; in "[::1]:8080" it comes after, so the text stays as it is.
    const bool hasPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
    std::string out(authority);
    if (!hasPort) out += scheme == "http" ? ":80" : scheme == "https" ? ":443" : ":1080";
    return out;
}

// One entry's proxy ("host:port" or "scheme://host:port") as a URL, its
// scheme `implied` when it names none.
std::optional<std::string> entryUrl(std::string_view entry, std::string_view implied) {
    std::string scheme(implied);
    if (const std::size_t sep = entry.find("://"); sep != std::string_view::npos) {
        scheme = lower(entry.substr(0, sep));
        entry.remove_prefix(sep + 3);
    }
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty()) return std::nullopt;
    // With socks5h the proxy resolves the host name, where socks5 would have the client do it.
    if (scheme == "socks" || scheme == "socks5") scheme = "socks5h";
    // An unknown scheme gives nothing, which leaves the caller's slot open for a later entry.
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5h")
        return std::nullopt;
    return scheme + "://" + withPort(entry, scheme);
}

// '*' matches any run of characters; the rest match without case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    // `star` is the latest '*' and `resume` the place in the text where its run currently ends.
    // Going back to the latest one is enough, since an earlier '*' gains nothing by taking more.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // The '*' takes one more character and the rest of the pattern is tried again. For
            // "*.b.com" against "a.b.b.com", the first try fails at the second 'b'; later the run
            // becomes "a.b" and the match succeeds.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Judges by the characters alone: any colon means IPv6, and only digits and dots mean IPv4. The
// numbers are not checked for range.
bool isIpLiteral(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<std::string> proxyFromWindowsList(std::string_view list, std::string_view scheme) {
    // Each slot keeps the first usable entry of its kind. All entries are read before choosing,
    // because the scheme's own entry wins even when it comes last.
    std::optional<std::string> own, any, socks;
    for (const std::string_view entry : split(list, "; \t\r\n")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!any) any = entryUrl(entry, "http");
            continue;
        }
        const std::string kind = lower(entry.substr(0, equals));
        const std::string_view proxy = entry.substr(equals + 1);
        // Only the entry's kind is lowered here, so `scheme` must be given in lower case.
        if (kind == scheme && !own) own = entryUrl(proxy, "http");
        // A bare "socks=host:port" is taken as SOCKS 4a, which also leaves name resolution to the
        // proxy; a scheme written in the entry overrides this.
        if (kind == "socks" && !socks) socks = entryUrl(proxy, "socks4a");
    }
    if (own) return own;
    if (any) return any;
    return socks;
}

bool bypassedByWindowsList(std::string_view list, std::string_view scheme, std::string_view host, int port) {
    const std::string hostPort = std::string(host) + ":" + std::to_string(port);
    const std::string schemeHost = std::string(scheme) + "://" + std::string(host);
    for (const std::string_view entry : split(list, ";, \t\r\n")) {
        if (lower(entry) == "<local>") {
            // An IPv6 address has no dot either, so address literals are ruled out: "intranet" is
            // local, "::1" is not.
            if (host.find('.') == std::string_view::npos && !isIpLiteral(host)) return true;
            continue;
        }
        if (entry.front() == '<') continue;  // another rule of the system's own (<-loopback>)
        std::string_view pattern = entry;
        // A scheme's "://" has a colon of its own, so it is looked for before the port is.
        const bool namesScheme = pattern.find("://") != std::string_view::npos;
        const std::size_t close = pattern.rfind(']');
        const std::size_t colon = pattern.rfind(':');
        const bool namesPort = !namesScheme && colon != std::string_view::npos &&
                               (close == std::string_view::npos || colon > close) &&
                               pattern.find(':') == colon;  // (a bare IPv6 address has several)
        if (namesScheme ? wildcardMatch(pattern, schemeHost)
            : namesPort ? wildcardMatch(pattern, hostPort)
                        : wildcardMatch(pattern, host))
            return true;
    }
    return false;
}

std::optional<std::string> proxyFromGioUri(std::string_view uri) {
    // An empty text means a direct connection, while nullopt means a proxy the client cannot use;
    // callers must keep the two apart.
    if (uri.empty() || lower(uri) == "direct://") return std::string();
    if (uri.find("://") == std::string_view::npos) return std::nullopt;
    return entryUrl(uri, "http");
}

}  // namespace solvane::platform
