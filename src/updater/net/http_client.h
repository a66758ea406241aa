// HTTP GET for the updater, on libcurl: headers, time limit, proxy, the two
// certificate switches, and the body streamed chunk by chunk. The HTTP
// client's own error texts are passed through.
//
// Threading: each call uses its own handles; calls may run on any thread.
// `httpGetAll` drives its requests on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/http_message.h"
#include "base/result.h"

namespace solvane {

// The updater's own User-Agent for every request (not the web view's):
// "solvane-updater/<version>".
std::string updaterProductToken();

// The slowest a transfer may be, time limit or not: on average at least
// kMinBytesPerSecond over each window of kStallLimit (a server that trickles a
// few bytes a second never holds a command for ever).
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr long kMinBytesPerSecond = 1024;

// Connections kept open between the requests that share this object (from
// any thread), so that a download's range requests reuse a few connections
// instead of opening one each.
class HttpConnections {
public:
    HttpConnections();
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    struct Shared;  // the HTTP client's own
    Shared& shared() const { return *shared_; }

private:
    std::unique_ptr<Shared> shared_;
};

struct HttpGetOptions {
    std::string url;
    std::vector<HttpHeader> headers;
    // The transfer's time limit. One that runs out is told as "Operation
    // timed out after N milliseconds", N being `namedTimeout` where the
    // limit is what is left of a longer one (a page's), else the limit.
    std::optional<std::chrono::milliseconds> timeout;
    // The page's proxy; without one, the proxy the system's browser would use
    // for this URL (`platform::OsServices::proxyFor`, asked once a minute per
    // origin), or none.
    std::optional<std::string> proxy;
    bool acceptInvalidCerts = false;
    bool acceptInvalidHostnames = false;
    std::optional<std::string> caFile;  // extra trust anchors (tests only; the product uses the system's)
    // A server that sends less than `minBytesPerSecond` on average for this
    // long (before or during the body) ends the transfer with the HTTP
    // client's "too slow" error, time limit or not: a stalled or trickling
    // server never holds a command for ever.
    std::chrono::seconds stallLimit = kStallLimit;
    // Asked while the transfer runs (at least once a second, however slow the
    // server): true ends it with `kCancelledText`. May be empty.
    std::function<bool()> cancelled = {};
    // Connections to reuse; a connection of its own when empty.
    std::shared_ptr<HttpConnections> connections = {};
    // HTTP/1.1 even where the server offers HTTP/2: for a request whose
    // answer may be left unread (`onHead` says no). Such an answer is cut by
    // closing its connection, which stops the server at once; a stream of
    // HTTP/2 that is reset still gets what the server sent before it heard
    // so, as much as the stream's window lets it (32 MB with the libcurl of
    // Debian 12).
    bool http1 = false;
    std::optional<std::chrono::milliseconds> namedTimeout = {};  // (see `timeout`)
    long minBytesPerSecond = kMinBytesPerSecond;                 // (see `stallLimit`)
};

// Forgets the system's proxies found so far: the next request asks the system
// again (after its settings have changed).
void forgetSystemProxies();

// The error of a transfer that ended for a time limit of `limit`.
inline std::string timedOutText(std::chrono::milliseconds limit) {
    return "Operation timed out after " + std::to_string(limit.count()) + " milliseconds";
}

// The error of a transfer that `cancelled` ended.
inline constexpr std::string_view kCancelledText = "the page that asked for this has gone";

// Thrown by `onChunk` when the body holds everything the caller needs (a
// multi-range answer whose last part and closing delimiter have come): the
// transfer ends there, as a success, whatever the server still sends.
struct EndTransfer {};

struct HttpHead {
    int status = 0;
    std::string reason;  // the status's standard reason phrase, or "<unknown status code>"
    std::vector<HttpHeader> headers;
};

// Sends the GET. `onHead` runs once when the head has arrived (before any
// body); returning false stops the transfer without reading the body.
// `onChunk` runs for each piece of the body, in order; it may throw
// `EndTransfer`.
Result<HttpHead> httpGet(const HttpGetOptions& options, const std::function<bool(const HttpHead&)>& onHead,
                         const std::function<void(std::span<const std::uint8_t>)>& onChunk);

// One request of several sent at once.
struct HttpGetRequest {
    HttpGetOptions options;
    std::function<bool(const HttpHead&)> onHead;
    std::function<void(std::span<const std::uint8_t>)> onChunk;
};

struct HttpGetAllOptions {
    std::size_t inFlight = 8;     // requests running at once
    std::size_t connections = 4;  // open to the host at once
};

// Sends `count` requests, as `httpGet` sends one, at most `inFlight` at a
// time, on the calling thread: as streams of one connection where the server
// speaks HTTP/2 (multiplexed), otherwise over at most `connections`
// connections, each reused by the next request. Each request is made by
// `make(i)` as it is sent, so that its time limit is what is left then (its
// `connections` are left empty: the multi handle keeps its connections, and
// this libcurl mixes up a shared cache's with them). `onDone` hears how each
// one ended, in the order they end; when it returns false, the requests
// still running are ended and no more are sent.
void httpGetAll(std::size_t count, const std::function<HttpGetRequest(std::size_t)>& make,
                const HttpGetAllOptions& options, const std::function<bool(std::size_t, Result<HttpHead>)>& onDone);

// Header checks of the updater: "invalid HTTP header name" (checked first),
// "failed to parse header value".
Result<void> validateHeader(std::string_view name, std::string_view value);

}  // namespace solvane
