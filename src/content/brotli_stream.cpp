#include "content/brotli_stream.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include "base/owned.h"

namespace solvane {

// A decoder's state, destroyed with its holder.
using Decoder = Owned<BrotliDecoderState*, nullptr, BrotliDecoderDestroyInstance>;

std::optional<ByteBuffer> brotliDecode(std::span<const std::uint8_t> stream) {
    const Decoder state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;
    // First capacity: the stored size; then it doubles (realloc, no copy for
    // large blocks, no zero-fill).
    ByteBuffer out;
    out.reserve(std::max<std::size_t>(stream.size(), 64));
    std::size_t availableIn = stream.size();
    const std::uint8_t* nextIn = stream.data();
    while (true) {
        if (out.size() == out.capacity()) out.reserve(out.capacity() * 2);
        const std::size_t before = out.size();
        std::size_t availableOut = out.capacity() - before;
        out.resizeUninitialized(out.capacity());
        std::uint8_t* nextOut = out.data() + before;
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        out.resizeUninitialized(out.size() - availableOut);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (availableIn != 0) return std::nullopt;  // bytes after the stream's end
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

struct BrotliReader::State {
    Decoder decoder{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
};

// Keeps a view of `stream`, which must outlive the reader. Without a decoder the reader starts out
// done and failed, so `read` returns 0 and never touches the null state.
BrotliReader::BrotliReader(std::span<const std::uint8_t> stream) : state_(new State), input_(stream) {
    failed_ = !state_->decoder;
    done_ = failed_;
}

BrotliReader::~BrotliReader() = default;

std::size_t BrotliReader::read(std::span<std::uint8_t> out) {
    std::size_t written = 0;
    while (!done_ && written < out.size()) {
        // The input goes in a slice at a time: given all of it, the decoder
        // hands out nothing before its window (4 MiB) is full, so a small
        // first read would wait for 4 MiB of decoding; it hands out what it
        // has whenever the slice runs out.
        const std::size_t slice = std::min(input_.size(), kInputSlice);
        std::size_t availableIn = slice;
        const std::uint8_t* nextIn = input_.data();
        std::size_t availableOut = out.size() - written;
        std::uint8_t* nextOut = out.data() + written;
        const auto result = BrotliDecoderDecompressStream(state_->decoder.get(), &availableIn, &nextIn, &availableOut,
                                                          &nextOut, nullptr);
        input_ = input_.subspan(slice - availableIn);
        written = out.size() - availableOut;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !input_.empty()) continue;  // the slice's end
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            done_ = true;
            failed_ = !input_.empty();  // bytes after the stream's end
        } else if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            done_ = failed_ = true;  // malformed, or truncated
        }
    }
    return written;
}

namespace {

// Bits in the order Brotli writes them: from the lowest bit of each byte up.
class BitWriter {
public:
    // Opens a new zero byte at each multiple of eight bits and then sets only the 1 bits. put(1,
    // 1) followed by put(5, 3) gives the bits 1, 1, 0, 1 from the bottom up: 0x0B.
    void put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i, ++count_) {
            if (count_ % 8 == 0) out_.append(std::span<const std::uint8_t>(&kZero, 1));
            if ((value >> i) & 1u) out_.data()[out_.size() - 1] |= static_cast<std::uint8_t>(1u << (count_ % 8));
        }
    }
    ByteBuffer take() { return std::move(out_); }  // (padded with zero bits to the byte)

private:
    static constexpr std::uint8_t kZero = 0;
    ByteBuffer out_;
    std::size_t count_ = 0;
};

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::optional<std::uint32_t> get(int bits) {
        std::uint32_t value = 0;
        for (int i = 0; i < bits; ++i, ++position_) {
            // Running out of input midway gives nothing; the parser gives up on it, so the
            // half-advanced position does no harm.
            if (position_ / 8 >= bytes_.size()) return std::nullopt;
            value |= static_cast<std::uint32_t>((bytes_[position_ / 8] >> (position_ % 8)) & 1u) << i;
        }
        return value;
    }
    // Skips to the next byte; the skipped bits must be zero.
    bool align() {
        while (position_ % 8 != 0) {
            const auto bit = get(1);
            if (!bit || *bit != 0) return false;
        }
        return true;
    }
    std::size_t byteOffset() const { return position_ / 8; }  // (when aligned)
    void skipBytes(std::size_t n) { position_ += 8 * n; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

constexpr std::uint32_t kStoredWindowCode = 5;  // 22-bit window: "1" then 3 bits of 22 - 17

// A meta-block's length takes 4, 5 or 6 nibbles; the fewest that hold it.
int nibblesFor(std::size_t length) {
    // The format stores length - 1, so 65536 still fits 4 nibbles (0xFFFF) and 65537 needs 5. The
    // length must be at least 1, or the subtraction wraps.
    const std::size_t value = length - 1;
    return value < (1u << 16) ? 4 : value < (1u << 20) ? 5 : 6;
}

}  // namespace

// The caller must append exactly `length` bytes after this header. The window size goes out once,
// before the first header. A first piece of 5 bytes takes 4 + 1 + 2 + 16 + 1 = 24 bits: 0B 02 80.
// Later headers of that size have 20 bits and 4 bits of padding.
ByteBuffer StoredBrotliWriter::beforePiece(std::size_t length) {
    if (length == 0 || length > kMaxPiece) throw std::invalid_argument("a stored piece holds 1 to 16 MiB");
    BitWriter bits;
    if (!started_) {
        bits.put(1, 1);
        bits.put(kStoredWindowCode, 3);
        started_ = true;
    }
    const int nibbles = nibblesFor(length);
    bits.put(0, 1);                                                 // ISLAST: no
    bits.put(static_cast<std::uint32_t>(nibbles - 4), 2);           // MNIBBLES
    bits.put(static_cast<std::uint32_t>(length - 1), 4 * nibbles);  // MLEN - 1
    bits.put(1, 1);                                                 // ISUNCOMPRESSED
    return bits.take();
}

// After a piece this is the single byte 0x03. With no piece before it the window bits come first,
// giving 0x3B, a valid stream of zero bytes.
ByteBuffer StoredBrotliWriter::end() {
    BitWriter bits;
    if (!started_) {
        bits.put(1, 1);
        bits.put(kStoredWindowCode, 3);
        started_ = true;
    }
    bits.put(1, 1);  // ISLAST
    bits.put(1, 1);  // ISLASTEMPTY
    return bits.take();
}

std::vector<std::uint8_t> storedBrotliStream(std::span<const std::uint8_t> bytes) {
    StoredBrotliWriter writer;
    std::vector<std::uint8_t> out;
    const auto put = [&](std::span<const std::uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); };
    // Empty input skips the loop, and `end` alone makes the stream.
    for (std::size_t offset = 0; offset < bytes.size(); offset += StoredBrotliWriter::kMaxPiece) {
        const auto piece = bytes.subspan(offset, std::min(StoredBrotliWriter::kMaxPiece, bytes.size() - offset));
        put(writer.beforePiece(piece.size()).span());
        put(piece);
    }
    put(writer.end().span());
    return out;
}

// Accepts only what can be served without decoding; a null result means "decode it", not "broken".
// The returned spans point into `stream`, which must outlive them.
std::optional<std::vector<std::span<const std::uint8_t>>> storedBrotliPieces(std::span<const std::uint8_t> stream) {
    BitReader in(stream);
    // The window: any valid size (it does not matter to stored bytes).
    const auto first = in.get(1);
    if (!first) return std::nullopt;
    if (*first == 1) {
        const auto n = in.get(3);
        if (!n) return std::nullopt;
        // Zero here means that three more bits select the window; of those, 1 is not a valid
        // standard size.
        if (*n == 0) {
            const auto m = in.get(3);
            if (!m || *m == 1) return std::nullopt;
        }
    }
    std::vector<std::span<const std::uint8_t>> pieces;
    while (true) {
        const auto isLast = in.get(1);
        if (!isLast) return std::nullopt;
        if (*isLast) {
            const auto isLastEmpty = in.get(1);
            if (!isLastEmpty || *isLastEmpty != 1 || !in.align()) return std::nullopt;
            if (in.byteOffset() != stream.size()) return std::nullopt;  // bytes after the end
            return pieces;
        }
        const auto nibbleCode = in.get(2);
        if (!nibbleCode || *nibbleCode == 3) return std::nullopt;  // a metadata block: decoded as usual
        const int nibbles = static_cast<int>(*nibbleCode) + 4;
        const auto lengthMinusOne = in.get(4 * nibbles);
        if (!lengthMinusOne) return std::nullopt;
        // The top nibble must be used when there are more than four: 5 nibbles holding 0x00FFF are
        // refused.
        if (nibbles > 4 && (*lengthMinusOne >> (4 * nibbles - 4)) == 0) return std::nullopt;  // not the fewest
        const auto isUncompressed = in.get(1);
        if (!isUncompressed || *isUncompressed != 1 || !in.align()) return std::nullopt;
        const std::size_t length = std::size_t{*lengthMinusOne} + 1;
        // The offset never passes the end, since reads stop there, so this subtraction can't wrap.
        if (stream.size() - in.byteOffset() < length) return std::nullopt;
        pieces.push_back(stream.subspan(in.byteOffset(), length));
        in.skipBytes(length);
    }
}

}  // namespace solvane
