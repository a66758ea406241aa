// HTTP requests and replies as the web view hands them to the host's scheme
// handlers and takes them back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"

namespace solvane {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Case-insensitive lookup of the first header of that name; null when absent.
const std::string* findHeader(const std::vector<HttpHeader>& headers, std::string_view name);
inline bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
    return findHeader(headers, name) != nullptr;
}

// A character of an HTTP token (RFC 9110): header names, media types.
bool isHttpTokenChar(char c);

// Reads a request's body when its handler asks: up to `limit` bytes (all of a
// shorter body); nothing when the engine cannot produce it. Called at most
// once, on the thread that handles the request, before the handler returns.
using BodyReader = std::function<std::optional<std::vector<std::uint8_t>>(std::size_t limit)>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::vector<std::uint8_t> body;  // the body, unless `readBody` is set
    BodyReader readBody;             // set by a transport that reads the body on demand
    // The request's headers were larger than its scheme takes
    // (`SchemeRegistration::headerLimit`): none of them were copied.
    bool headersTooLarge = false;
    const std::string* header(std::string_view name) const { return findHeader(headers, name); }
};

// A body handed over as the transport reads it (large local content), so the
// first bytes leave at once and memory stays bounded. `read` fills up to
// `out.size()` bytes and returns how many; 0 is the end. The transport calls
// it from one thread at a time, in order, possibly not the one that made it.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
    // The whole length, when it is known ahead.
    virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
    // Whether a read only copies from memory (no decoding, no waiting): the
    // transport may then read on its own thread instead of a worker's.
    virtual bool readsFromMemory() const { return false; }
};

struct HttpResponse {
    // Status 0: no reply at all; the transport ends the request as a failed
    // load (nothing for a page callback to read) and releases it.
    static constexpr int kNoReply = 0;

    int status = 200;
    std::vector<HttpHeader> headers;
    ByteBuffer body;
    std::shared_ptr<BodyStream> stream;  // when set, the body (and `body` is empty)
    const std::string* header(std::string_view name) const { return findHeader(headers, name); }
    std::string_view text() const { return body.text(); }
};

// Called exactly once per request, from any thread.
using HttpResponder = std::function<void(HttpResponse)>;

// A header value may hold visible ASCII, blanks, tabs and bytes from 0x80 on,
// but no other control character.
bool isValidHeaderValue(std::string_view value);

// Visible ASCII (0x20 to 0x7E) and tab: a header value readable as text.
bool isVisibleAscii(std::string_view value);

// The standard reason phrase of a status code ("<unknown status code>" for others).
std::string_view reasonPhrase(int status);

}  // namespace solvane
