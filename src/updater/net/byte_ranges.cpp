#include "updater/net/byte_ranges.h"

#include <algorithm>

#include "base/text.h"

namespace solvane {
namespace {

constexpr std::size_t kMaxLine = 8 * 1024;  // a part's header line, or what comes between parts

// The boundary parameter of a multipart/byteranges media type; empty when
// the type is another.
std::string boundaryOf(std::string_view type) {
    const auto semicolon = type.find(';');
    if (asciiLower(trimmed(type.substr(0, semicolon))) != "multipart/byteranges" || semicolon == std::string_view::npos)
        return {};
    std::string_view params = type.substr(semicolon + 1);
    while (!params.empty()) {
        const auto next = params.find(';');
        std::string_view param = trimmed(params.substr(0, next));
        const auto eq = param.find('=');
        if (eq != std::string_view::npos && asciiLower(trimmed(param.substr(0, eq))) == "boundary") {
            std::string_view value = trimmed(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
    }
    return {};
}

// Whether `text` is "--<boundary>" (then "--" too when `closing`) with only
// transport padding (spaces and tabs) after it.
bool isDelimiter(std::string_view text, std::string_view boundary, bool closing) {
    if (!text.starts_with("--") || text.substr(2, boundary.size()) != boundary) return false;
    text.remove_prefix(2 + boundary.size());
    if (closing) {
        if (!text.starts_with("--")) return false;
        text.remove_prefix(2);
    }
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> parseContentRange(std::string_view value, std::uint64_t fileLength) {
    const std::string text = "a range of another form: " + std::string(value);
    const std::string_view whole = value;
    if (!value.starts_with("bytes ")) return fail(text);
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return fail(text);
    const auto first = parseDecimal(value.substr(0, dash));
    const auto last = parseDecimal(value.substr(dash + 1, slash - dash - 1));
    const auto length = parseDecimal(value.substr(slash + 1));
    if (!first || !last || !length || *first > *last) return fail(text);
    if (*length != fileLength || *last >= fileLength)
        return fail("a range of a file of another length: " + std::string(whole));
    return std::pair{*first, *last};
}

Result<ByteRangesReader> ByteRangesReader::forAnswer(const std::vector<HttpHeader>& headers, std::uint64_t fileLength) {
    ByteRangesReader reader;
    reader.fileLength_ = fileLength;
    const std::string* type = findHeader(headers, "Content-Type");
    reader.boundary_ = type ? boundaryOf(*type) : std::string();
    if (!reader.boundary_.empty()) return reader;
    const std::string* range = findHeader(headers, "Content-Range");
    if (!range) return fail("a partial answer without Content-Range");
    const auto [first, last] = TRY(parseContentRange(*range, fileLength));
    reader.state_ = State::Data;
    reader.position_ = reader.first_ = first;
    reader.last_ = last;
    reader.remaining_ = last - first + 1;
    reader.parts_ = 1;
    return reader;
}

Result<void> ByteRangesReader::line(std::string text) {
    if (state_ == State::Delimiter) {
        if (isDelimiter(text, boundary_, false)) {
            state_ = State::Headers;
            partHasRange_ = false;
        } else if (isDelimiter(text, boundary_, true)) {
            state_ = State::Done;
        }
        return {};  // anything else is the preamble or the line break before a delimiter
    }
    // State::Headers
    if (text.empty()) {
        if (!partHasRange_) return fail("a part without Content-Range");
        state_ = State::Data;
        ++parts_;
        return {};
    }
    const auto colon = text.find(':');
    if (colon != std::string::npos && asciiLower(trimmed(std::string_view(text).substr(0, colon))) == "content-range") {
        const auto [first, last] =
            TRY(parseContentRange(trimmed(std::string_view(text).substr(colon + 1)), fileLength_));
        position_ = first;
        remaining_ = last - first + 1;
        partHasRange_ = true;
    }
    return {};
}

Result<void> ByteRangesReader::feed(std::span<const std::uint8_t> chunk, const Sink& sink) {
    while (!chunk.empty()) {
        if (state_ == State::Done) return {};  // the epilogue
        if (state_ == State::Data) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
            TRY(sink(position_, chunk.first(take)));
            position_ += take;
            remaining_ -= take;
            chunk = chunk.subspan(take);
            if (remaining_ == 0) state_ = boundary_.empty() ? State::Done : State::Delimiter;
            continue;
        }
        const auto end = std::find(chunk.begin(), chunk.end(), std::uint8_t('\n'));
        pending_.append(chunk.begin(), end);
        if (pending_.size() > kMaxLine) return fail("a multipart line longer than 8 KiB");
        if (end == chunk.end()) return {};
        chunk = chunk.subspan(static_cast<std::size_t>(end - chunk.begin()) + 1);
        std::string text = std::move(pending_);
        pending_.clear();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        TRY(line(std::move(text)));
    }
    return {};
}

}  // namespace solvane
