// A body stream decoded ahead of its reader, on a thread of its own, in large
// pieces: the reader takes what is ready without waiting for (or handing each
// small read to) another thread, and the first bytes are ready as soon as the
// first, smaller piece is. At most `ahead` bytes wait for the reader; a
// reader that goes away (the object is destroyed) stops the decoding.
//
// Threading: every member may be called from any thread; reads are meant to
// come one at a time, as a stream's do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/byte_buffer.h"
#include "base/http_message.h"

namespace solvane {

class ReadAhead final : public BodyStream {
public:
    struct Sizes {
        std::size_t first = 32 * 1024;    // the first piece: the first bytes go out early
        std::size_t piece = 256 * 1024;   // every other piece
        std::size_t ahead = 1024 * 1024;  // decoded and not yet read, at most (plus one piece)
    };
    explicit ReadAhead(std::shared_ptr<BodyStream> source) : ReadAhead(std::move(source), Sizes{}) {}
    ReadAhead(std::shared_ptr<BodyStream> source, Sizes sizes);
    ~ReadAhead() override;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Waits until some bytes are decoded or the source has ended (0).
    std::size_t read(std::span<std::uint8_t> out) override;
    std::optional<std::uint64_t> length() const override { return length_; }

    // What is decoded already, without waiting: the bytes copied, 0 at the
    // end, nothing while the next piece is still being decoded.
    std::optional<std::size_t> tryRead(std::span<std::uint8_t> out);
    // Calls `ready` once `tryRead` has something to give (bytes or the end):
    // at once on this thread if it has, else from the decoding thread.
    void whenReady(std::function<void()> ready);

private:
    void decode();
    std::size_t take(std::span<std::uint8_t> out);  // with `lock_` held

    const std::shared_ptr<BodyStream> source_;
    const Sizes sizes_;
    const std::optional<std::uint64_t> length_;
    // Lock rule: `lock_` guards the pieces, their count, the end, the stop
    // and the waiting reader; no decoding or callback runs while it is held.
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<ByteBuffer> pieces_;
    std::size_t offset_ = 0;    // read of the front piece
    std::size_t buffered_ = 0;  // not yet read, in all pieces
    bool ended_ = false;
    bool stopping_ = false;
    std::function<void()> ready_;
    std::thread decoder_;  // last: starts once the rest is made
};

}  // namespace solvane
