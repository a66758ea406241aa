// Absolute URLs, parsed and serialised the way browsers do (the WHATWG URL
// rules for the schemes this program meets). Relative references are not
// resolved: every URL the program handles is absolute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace solvane {

class Url {
public:
    // Parse an absolute URL. Failure texts: "relative URL without a base",
    // "empty host", "invalid port number", "invalid IPv4 address",
    // "invalid IPv6 address", "invalid domain character",
    // "invalid international domain name".
    static Result<Url> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }  // empty when the URL has none
    bool hasHost() const { return hasHost_; }
    bool hasCredentials() const { return !username_.empty() || !password_.empty(); }
    std::optional<std::uint16_t> port() const { return port_; }  // absent when default
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool isSpecial() const;

    // "scheme://host[:port]" for http(s) style URLs, "null" for opaque ones.
    std::string origin() const;
    std::string toString() const;

    static std::optional<std::uint16_t> defaultPort(std::string_view scheme);

private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    bool hasHost_ = false;
    std::optional<std::uint16_t> port_;
    std::string path_;
    bool opaquePath_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Percent-decodes `text`; malformed escapes stay as they are.
std::string percentDecode(std::string_view text);

}  // namespace solvane
