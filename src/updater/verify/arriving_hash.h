// The signature's check of a package as it arrives, shared by the two ways
// of downloading it (whole_download.cpp, block_download.cpp).
//
// Threading: an ArrivingHash is used on the transfer's thread; it hashes on
// a thread of its own (HashingThread) when the signature's form allows.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/byte_buffer.h"
#include "base/result.h"
#include "updater/verify/minisign.h"

namespace solvane {

// Hashes a package on a thread of its own, so that the digest overlaps the
// transfer instead of following it. The transfer's thread gathers the chunks
// into 1 MiB blocks and hands them over; when 8 blocks wait, it waits for the
// hash, so memory stays bounded however fast the link is.
class HashingThread {
public:
    explicit HashingThread(MinisignVerifier& verifier) : verifier_(verifier), thread_([this] { run(); }) {}
    HashingThread(const HashingThread&) = delete;
    HashingThread& operator=(const HashingThread&) = delete;
    ~HashingThread() { finish(); }

    // On the transfer's thread.
    void update(std::span<const std::uint8_t> chunk) {
        if (gathering_.capacity() == 0) gathering_.reserve(kBlock);
        gathering_.append(chunk);
        if (gathering_.size() >= kBlock) handOver();
    }

    // Hashes what is left and waits for the thread; the verifier is the
    // caller's again afterwards.
    void finish() {
        if (!thread_.joinable()) return;
        if (!gathering_.empty()) handOver();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    static constexpr std::size_t kBlock = 1024 * 1024;
    static constexpr std::size_t kWaiting = 8;

    void handOver() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_.size() < kWaiting; });
        waiting_.push_back(std::move(gathering_));
        gathering_ = ByteBuffer();
        if (!spare_.empty()) {  // a block the thread has hashed, used again
            gathering_ = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        changed_.notify_all();
    }

    void run() {
        ByteBuffer block;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                if (block.capacity() > 0) {
                    block.clear();
                    spare_.push_back(std::move(block));
                }
                changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
                if (waiting_.empty()) return;
                block = std::move(waiting_.front());
                waiting_.pop_front();
            }
            changed_.notify_all();
            verifier_.update(block.span());
        }
    }

    MinisignVerifier& verifier_;  // the thread's alone until `finish` returns
    ByteBuffer gathering_;        // the transfer thread's
    // Guards waiting_, spare_ and closed_; `changed_` tells both sides of a change.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ByteBuffer> waiting_;
    std::vector<ByteBuffer> spare_;
    bool closed_ = false;
    std::thread thread_;  // last: started once everything above is ready
};

// The signature's check of a package as it arrives: hashed on a thread of
// its own when the signature's form allows (or, for a caller that is such a
// thread itself, on the caller's), started over with the package. A key or
// signature that does not decode is reported by `verify`, after the
// transfer, as the verification's own error.
class ArrivingHash {
public:
    enum class On { OwnThread, CallersThread };

    ArrivingHash(std::string signature, std::string pubkey)
        : signature_(std::move(signature)), pubkey_(std::move(pubkey)) {
        start(On::OwnThread);
    }

    void update(std::span<const std::uint8_t> chunk) {
        if (hashing_)
            hashing_->update(chunk);
        else if (verifier_ && *verifier_)
            (*verifier_)->update(chunk);
    }
    // The package starts over from its first byte, hashed `on` that thread
    // from now on.
    void restart(On on = On::OwnThread) {
        hashing_.reset();
        start(on);
    }
    // Waits for the bytes handed over so far to be hashed.
    void settle() {
        if (hashing_) hashing_->finish();
    }
    Result<void> verify(const std::filesystem::path& file) {
        settle();
        if (!*verifier_) return verifier_->takeError();
        return (*verifier_)->finish(file);
    }

private:
    void start(On on) {
        verifier_.emplace(MinisignVerifier::create(signature_, pubkey_));
        if (on == On::OwnThread && *verifier_ && !(*verifier_)->needsContent()) {
            try {
                hashing_.emplace(**verifier_);
            } catch (const std::system_error&) {
                // No thread to be had: the transfer's thread hashes as well.
            }
        }
    }

    std::string signature_;
    std::string pubkey_;
    std::optional<Result<MinisignVerifier>> verifier_;
    std::optional<HashingThread> hashing_;  // after the verifier it hashes into (ends first)
};

}  // namespace solvane
