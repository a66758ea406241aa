// Brotli streams as the bundle keeps them: decoded whole or piece by piece as
// they are read, and the stored form (the bytes as they are, in uncompressed
// meta-blocks) written and taken apart.
//
// Threading: the functions may run on any thread; a reader or writer belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_buffer.h"
#include "base/http_message.h"

namespace solvane {

// Decodes one complete Brotli stream; nothing when it is malformed or truncated.
std::optional<ByteBuffer> brotliDecode(std::span<const std::uint8_t> stream);

// Decodes a Brotli stream piece by piece, as it is read: the decoder's state
// and no more. For streams the build step has proven to decode (a stream that
// fails halfway ends early: `failed` tells). One reader at a time.
class BrotliReader final : public BodyStream {
public:
    static constexpr std::size_t kInputSlice = 16 * 1024;  // compressed bytes handed to the decoder at once

    explicit BrotliReader(std::span<const std::uint8_t> stream);
    ~BrotliReader() override;
    std::size_t read(std::span<std::uint8_t> out) override;
    bool failed() const { return failed_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::span<const std::uint8_t> input_;
    bool done_ = false, failed_ = false;
};

// Stored streams: Brotli streams that hold a file's bytes as they are, in
// uncompressed meta-blocks, for files Brotli cannot shrink (an installer).
// Any Brotli decoder reads them; the server hands their bytes out without
// decoding. The writer gives the bytes around each piece; the pieces follow
// one another in the stream.
class StoredBrotliWriter {
public:
    static constexpr std::size_t kMaxPiece = 1u << 24;  // the largest meta-block

    // What goes before the next piece of `length` bytes (1 to kMaxPiece).
    ByteBuffer beforePiece(std::size_t length);
    // What ends the stream.
    ByteBuffer end();

private:
    bool started_ = false;
};

// A whole stored stream of `bytes`.
std::vector<std::uint8_t> storedBrotliStream(std::span<const std::uint8_t> bytes);

// The pieces of a stored stream, in order, as parts of `stream`; nothing
// when the stream holds anything else (it is then decoded as usual).
std::optional<std::vector<std::span<const std::uint8_t>>> storedBrotliPieces(std::span<const std::uint8_t> stream);

}  // namespace solvane
