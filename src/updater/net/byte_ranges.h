// The body of a 206 answer read as the bytes of the file it comes from: one
// range (Content-Range in the head), or several in a multipart/byteranges
// body, each part headed by its own Content-Range.
//
// Threading: one reader per answer, used by the transfer's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/http_message.h"
#include "base/result.h"

namespace solvane {

class ByteRangesReader {
public:
    // Where the file's bytes go: their position in the file, then the bytes.
    using Sink = std::function<Result<void>(std::uint64_t position, std::span<const std::uint8_t> bytes)>;

    // The reader of an answer with this head, for a file of `fileLength`
    // bytes; refused when the head names no range of such a file.
    static Result<ByteRangesReader> forAnswer(const std::vector<HttpHeader>& headers, std::uint64_t fileLength);

    // The next bytes of the body.
    Result<void> feed(std::span<const std::uint8_t> chunk, const Sink& sink);
    // Whether every part has come whole (and, for several, the closing delimiter).
    bool complete() const { return state_ == State::Done; }
    // Whether the answer is multipart/byteranges (else one range, `range()`).
    bool multipart() const { return !boundary_.empty(); }
    // The one range of an answer that is not multipart: first and last position.
    std::pair<std::uint64_t, std::uint64_t> range() const { return {first_, last_}; }
    // The parts whose bytes have begun to come (1 for a single range).
    std::size_t partsBegun() const { return parts_; }

private:
    enum class State { Delimiter, Headers, Data, Done };
    ByteRangesReader() = default;
    Result<void> line(std::string text);

    std::uint64_t fileLength_ = 0;
    std::string boundary_;  // empty: a single range
    State state_ = State::Delimiter;
    std::string pending_;  // a line not yet ended
    std::uint64_t position_ = 0;
    std::uint64_t remaining_ = 0;  // of the current part
    bool partHasRange_ = false;
    std::uint64_t first_ = 0, last_ = 0;  // a single range's
    std::size_t parts_ = 0;
};

// "bytes <first>-<last>/<length>" when it names a range of a file of
// `fileLength` bytes: the first and last positions.
Result<std::pair<std::uint64_t, std::uint64_t>> parseContentRange(std::string_view value, std::uint64_t fileLength);

}  // namespace solvane
