#include "base/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace solvane {
namespace {

// A source of `length` counted bytes, handed out at most `most` at a time;
// while `gate` is closed its reads wait. It counts what was read of it.
class CountedSource final : public BodyStream {
public:
    CountedSource(std::size_t length, std::size_t most) : length_(length), most_(most) {}
    std::size_t read(std::span<std::uint8_t> out) override {
        {
            std::unique_lock held(lock_);
            opened_.wait(held, [&] { return open_; });
        }
        const std::size_t n = std::min({out.size(), most_, length_ - position_.load()});
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((position_ + i) % 251);
        position_ += n;
        return n;
    }
    std::optional<std::uint64_t> length() const override { return length_; }
    void gate(bool open) {
        {
            std::lock_guard held(lock_);
            open_ = open;
        }
        opened_.notify_all();
    }
    std::size_t readSoFar() const { return position_.load(); }

private:
    const std::size_t length_, most_;
    std::atomic<std::size_t> position_{0};
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = true;
};

std::vector<std::uint8_t> counted(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

constexpr ReadAhead::Sizes kSmall{.first = 1000, .piece = 4096, .ahead = 16384};

TEST(ReadAhead, EveryByteInOrderWhateverTheReadsAndPieces) {
    struct Case {
        const char* name;
        std::size_t length, sourceMost, readSize;
        bool tryFirst;  // reads through tryRead/whenReady, as the web view's stream does
    };
    const Case cases[] = {
        {"small reads of a long body", 100000, 65536, 8192, false},
        {"a source whose reads are short", 100000, 7, 8192, false},
        {"reads larger than the pieces", 100000, 65536, 50000, false},
        {"a body shorter than the first piece", 10, 65536, 8192, false},
        {"an empty body", 0, 65536, 8192, false},
        {"a body that ends on a piece's end", 1000 + 4096 * 3, 65536, 8192, false},
        {"without waiting, then when ready", 100000, 65536, 8192, true},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<CountedSource>(c.length, c.sourceMost);
        ReadAhead ahead(source, kSmall);
        EXPECT_EQ(ahead.length(), c.length) << c.name;
        std::vector<std::uint8_t> got, buffer(c.readSize);
        for (;;) {
            std::size_t n = 0;
            if (c.tryFirst) {
                auto ready = ahead.tryRead(buffer);
                if (!ready) {
                    std::mutex m;
                    std::condition_variable cv;
                    bool called = false;
                    ahead.whenReady([&] {
                        std::lock_guard held(m);
                        called = true;
                        cv.notify_all();
                    });
                    std::unique_lock held(m);
                    cv.wait(held, [&] { return called; });
                    ready = ahead.tryRead(buffer);
                    ASSERT_TRUE(ready) << c.name << ": ready, but nothing to read";
                }
                n = *ready;
            } else {
                n = ahead.read(buffer);
            }
            if (n == 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(got, counted(c.length)) << c.name;
        EXPECT_EQ(ahead.read(buffer), 0u) << c.name << ": the end stays the end";
    }
}

TEST(ReadAhead, DecodesAtMostItsBoundAheadAndStopsWithItsReader) {
    auto source = std::make_shared<CountedSource>(10'000'000, 65536);
    {
        ReadAhead ahead(source, kSmall);
        std::vector<std::uint8_t> buffer(100);
        ASSERT_EQ(ahead.read(buffer), 100u);
        // Nobody reads on: the decoder fills its bound (plus the piece it was
        // making), then waits.
        for (int i = 0; i < 200 && source->readSoFar() < kSmall.ahead; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GE(source->readSoFar(), kSmall.ahead);
        EXPECT_LE(source->readSoFar(), kSmall.ahead + kSmall.piece + 100);
    }
    // The reader has gone: nothing more is read.
    const std::size_t atEnd = source->readSoFar();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source->readSoFar(), atEnd);
}

TEST(ReadAhead, NothingReadyYetThenTheFirstPiece) {
    auto source = std::make_shared<CountedSource>(100000, 65536);
    source->gate(false);
    ReadAhead ahead(source, kSmall);
    std::vector<std::uint8_t> buffer(8192);
    EXPECT_FALSE(ahead.tryRead(buffer));
    // Told as soon as the first piece is there, which is the small one: the
    // first bytes go out early.
    std::atomic<bool> called{false};
    std::optional<std::size_t> first;
    ahead.whenReady([&] {
        first = ahead.tryRead(buffer);
        called = true;
    });
    EXPECT_FALSE(called.load());
    source->gate(true);
    for (int i = 0; i < 400 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(called.load());
    EXPECT_EQ(first, kSmall.first);
}

TEST(ReadAhead, AReaderThatGoesAwayWhileTheSourceWaits) {
    auto source = std::make_shared<CountedSource>(100000, 65536);
    source->gate(false);
    std::thread opener;
    {
        ReadAhead ahead(source, kSmall);
        // Destroyed while its decoder waits inside the source's read: it ends
        // once that read returns, without reading on.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            source->gate(true);
        });
    }
    opener.join();
    EXPECT_LE(source->readSoFar(), kSmall.first);
}

}  // namespace
}  // namespace solvane
