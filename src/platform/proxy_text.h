// The systems' proxy settings as text, turned into the proxy URL the updater's
// HTTP client takes ("http://host:port", "socks5h://host:port", ...). Both
// backends use these (Windows' proxy lists and bypass lists, GIO's proxy
// URIs); they are plain text functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvane::platform {

// The proxy for a request of `scheme` ("http" or "https") from a Windows proxy
// list, as the user's Internet settings and a proxy script's answer give it:
// entries separated by ';' or white space, each "host:port" (any scheme) or
// "<scheme>=host:port" ("http=", "https=", "socks="), a host possibly with a
// scheme of its own ("https://host:port"). The scheme's own entry wins, then
// one for any scheme, then a SOCKS one; nothing when none applies (direct).
std::optional<std::string> proxyFromWindowsList(std::string_view list, std::string_view scheme);

// Whether a request to `host` on `port` goes direct by a Windows bypass list
// ("*.example.com;10.*;<local>", separated by ';', ',' or white space):
// entries are patterns with '*' matched without case against the host, or
// against "host:port" when they name a port, or against "scheme://host" when
// they name a scheme; "<local>" matches a host name without a dot.
bool bypassedByWindowsList(std::string_view list, std::string_view scheme, std::string_view host, int port);

// A proxy URI of GIO's proxy resolver in the HTTP client's form ("direct://"
// and an empty text give an empty text); nothing for one it cannot use. A
// SOCKS proxy resolves host names itself, as the web view has it do.
std::optional<std::string> proxyFromGioUri(std::string_view uri);

}  // namespace solvane::platform
