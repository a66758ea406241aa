/*
 * Decodes a source stream on a thread of its own into a queue of pieces that the reader empties.
 * `decode` pauses while `sizes_.ahead` or more bytes wait; `tryRead` and `read` copy bytes out
 * through `take` and then wake it. `changed_` serves both directions, room for the decoder and
 * data for the reader, so it is notified with `notify_all`. Queued pieces are never empty, so an
 * empty queue with `ended_` set means the end.
 */
#include "base/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace solvane {

ReadAhead::ReadAhead(std::shared_ptr<BodyStream> source, Sizes sizes)
    : source_(std::move(source)), sizes_(sizes), length_(source_->length()), decoder_([this] { decode(); }) {}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard held(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    decoder_.join();  // (it finishes the piece it decodes, at most one)
}

void ReadAhead::decode() {
    std::size_t size = sizes_.first;
    for (;;) {
        {
            std::unique_lock held(lock_);
            // The test comes before the piece is decoded, so the queue can overshoot: with the
            // default sizes it grows to 32, 288, 544, 800 and 1056 KiB, then pauses until the
            // reader takes it below 1024.
            changed_.wait(held, [&] { return stopping_ || buffered_ < sizes_.ahead; });
            if (stopping_) return;
        }
        ByteBuffer piece;
        piece.resizeUninitialized(size);
        std::size_t got = 0;
        // A piece is filled unless the source ends: its reads may be short.
        while (got < size) {
            const std::size_t n = source_->read({piece.data() + got, size - got});
            if (n == 0) break;
            got += n;
        }
        piece.resizeUninitialized(got);
        std::function<void()> ready;
        {
            std::lock_guard held(lock_);
            if (got > 0) {
                buffered_ += got;
                pieces_.push_back(std::move(piece));
            }
            // A source that ends exactly on a piece boundary shows it one round later, as a piece
            // of 0 bytes that is not queued.
            if (got < size) ended_ = true;
            // Taken under the lock but called after it, since the callback may call `tryRead`,
            // which locks again. A moved-from std::function has no specified content, hence the
            // nullptr.
            ready = std::move(ready_);
            ready_ = nullptr;
        }
        changed_.notify_all();
        if (ready) ready();
        if (got < size) return;
        size = sizes_.piece;
    }
}

std::size_t ReadAhead::take(std::span<std::uint8_t> out) {
    std::size_t written = 0;
    while (written < out.size() && !pieces_.empty()) {
        const ByteBuffer& front = pieces_.front();
        const std::size_t n = std::min(out.size() - written, front.size() - offset_);
        std::memcpy(out.data() + written, front.data() + offset_, n);
        written += n;
        offset_ += n;
        if (offset_ == front.size()) {
            pieces_.pop_front();
            offset_ = 0;
        }
    }
    buffered_ -= written;
    return written;
}

std::optional<std::size_t> ReadAhead::tryRead(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    {
        std::lock_guard held(lock_);
        if (pieces_.empty()) {
            if (ended_ || out.empty()) return 0;
            return std::nullopt;
        }
        n = take(out);
    }
    changed_.notify_all();  // room for the decoder
    return n;
}

std::size_t ReadAhead::read(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    {
        std::unique_lock held(lock_);
        changed_.wait(held, [&] { return !pieces_.empty() || ended_ || out.empty(); });
        n = take(out);
    }
    changed_.notify_all();
    return n;
}

void ReadAhead::whenReady(std::function<void()> ready) {
    {
        std::lock_guard held(lock_);
        if (pieces_.empty() && !ended_) {
            ready_ = std::move(ready);
            return;
        }
    }
    ready();
}

}  // namespace solvane
