#include <gtest/gtest.h>

#include "platform/proxy_text.h"

namespace solvane::platform {
namespace {

TEST(ProxyText, WindowsProxyListsGiveTheSchemesProxy) {
    struct Case {
        const char* name;
        const char* list;
        const char* scheme;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"one proxy for all", "proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"no port is the scheme's", "proxy.corp", "http", "http://proxy.corp:80"},
        {"the scheme's own entry wins", "http=a:1;https=b:2", "https", "http://b:2"},
        {"the scheme's own entry, after one for all", "a:1 https=b:2", "https", "http://b:2"},
        {"another scheme's entry only: direct", "http=a:1", "https", std::nullopt},
        {"SOCKS when nothing else applies", "http=a:1;socks=s:1081", "https", "socks4a://s:1081"},
        {"SOCKS with no port", "socks=s", "http", "socks4a://s:1080"},
        {"an entry with a scheme of its own", "https=https://secure.corp:443", "https", "https://secure.corp:443"},
        {"names without case", "HTTPS=B:2", "https", "http://B:2"},
        {"IPv6", "[fd00::1]:3128", "http", "http://[fd00::1]:3128"},
        {"IPv6 without a port", "[fd00::1]", "http", "http://[fd00::1]:80"},
        {"an unusable scheme is skipped", "ftp://a:21;b:3", "http", "http://b:3"},
        {"empty", "", "http", std::nullopt},
        {"separators only", " ; ;", "http", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyFromWindowsList(c.list, c.scheme), c.expected) << c.name;
}

TEST(ProxyText, WindowsBypassLists) {
    struct Case {
        const char* name;
        const char* list;
        const char* host;
        int port;
        bool bypassed;
    };
    const Case cases[] = {
        {"a domain's hosts", "*.corp.example", "updates.corp.example", 443, true},
        {"not the domain itself", "*.corp.example", "corp.example", 443, false},
        {"an exact host, without case", "Updates.Example.com", "updates.example.com", 443, true},
        {"another host", "updates.example.com", "example.com", 443, false},
        {"addresses by pattern", "10.*", "10.1.2.3", 80, true},
        {"<local>: a name without a dot", "<local>", "intranet", 80, true},
        {"<local>: not a name with dots", "<local>", "updates.example.com", 80, false},
        {"<local>: not an address", "<local>", "::1", 80, false},
        {"a port named", "host.example:8443", "host.example", 8443, true},
        {"another port", "host.example:8443", "host.example", 443, false},
        {"a scheme named", "https://host.example", "host.example", 443, true},
        {"the system's own rules are not patterns", "<-loopback>", "127.0.0.1", 80, false},
        {"several, any separator", "a.example, *.b.example;c.example", "x.b.example", 443, true},
        {"empty", "", "host.example", 443, false},
    };
    for (const auto& c : cases) EXPECT_EQ(bypassedByWindowsList(c.list, "https", c.host, c.port), c.bypassed) << c.name;
}

TEST(ProxyText, GioProxyUris) {
    struct Case {
        const char* uri;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"direct://", ""},
        {"http://proxy.corp:3128", "http://proxy.corp:3128"},
        {"http://user:secret@proxy.corp:3128", "http://user:secret@proxy.corp:3128"},
        {"http://user:secret@proxy.corp", "http://user:secret@proxy.corp:80"},
        {"https://proxy.corp:443/", "https://proxy.corp:443"},
        {"socks://s.corp:1080", "socks5h://s.corp:1080"},
        {"socks5://s.corp:1080", "socks5h://s.corp:1080"},
        {"socks4a://s.corp:1080", "socks4a://s.corp:1080"},
        {"ftp://p:21", std::nullopt},
        {"not a uri", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyFromGioUri(c.uri), c.expected) << c.uri;
}

}  // namespace
}  // namespace solvane::platform
