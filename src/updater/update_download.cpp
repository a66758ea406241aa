#include "updater/update_download.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/os.h"
#include "updater/http_client.h"
#include "updater/minisign.h"

namespace solvane {

void ProgressPacer::arrived(std::size_t length) {
    pending_ += length;
    const auto now = clock_();
    if (!sentAny_ || now - lastSent_ >= kInterval) send(now);
}

void ProgressPacer::flush() {
    if (pending_ > 0) send(clock_());
}

void ProgressPacer::send(std::chrono::steady_clock::time_point now) {
    emit_(pending_);
    pending_ = 0;
    sentAny_ = true;
    lastSent_ = now;
}

namespace {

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

}  // namespace

Result<PackageFile> downloadAndVerify(const CheckContext& ctx, const PendingUpdate& update,
                                      const DownloadOptions& options,
                                      const std::function<void(const Json&)>& sendEvent) {
    std::vector<HttpHeader> headers = update.headers;
    if (options.headers) {
        headers.clear();  // replaces the check's headers; a name given twice is sent twice
        for (const auto& [name, value] : *options.headers) {
            TRY(validateHeader(name, value));
            headers.push_back({name, value});
        }
    }
    if (!hasHeader(headers, "Accept")) headers.push_back({"Accept", "application/octet-stream"});

    // The package goes to a file of its own as it arrives (removed again
    // unless the download succeeds and is verified).
    auto& os = platform::os();
    PackageFile package = TRY(PackageFile::create(ctx.downloadRoot.empty() ? os.tempDir() : ctx.downloadRoot,
                                                  update.appName, update.version, systemRandomBytes()));
    Json contentLength = nullptr;
    bool started = false;
    // Hashed as it arrives; a key or signature that does not decode is
    // reported after the transfer, as the verification's own error.
    auto verifier = MinisignVerifier::create(update.signature, ctx.settings->pubkey);
    std::optional<HashingThread> hashing;
    if (verifier && !verifier->needsContent()) {
        try {
            hashing.emplace(*verifier);
        } catch (const std::system_error&) {
            // No thread to be had: the transfer's thread hashes as well.
        }
    }
    ProgressPacer progress([&](std::size_t length) {
        sendEvent(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    });
    HttpGetOptions get{update.downloadUrl.toString(),
                       headers,
                       options.timeout,
                       update.proxy,
                       ctx.settings->dangerousAcceptInvalidCerts,
                       ctx.settings->dangerousAcceptInvalidHostnames,
                       ctx.caFile,
                       ctx.stallLimit};
    auto head = httpGet(
        get,
        [&](const HttpHead& h) {
            if (h.status < 200 || h.status > 299) return false;
            if (const std::string* length = findHeader(h.headers, "Content-Length");
                length && isVisibleAscii(*length) && !length->empty() &&
                length->find_first_not_of("0123456789") == std::string::npos && length->size() <= 20) {
                try {
                    contentLength = std::stoull(*length);
                } catch (const std::exception&) {
                    contentLength = nullptr;
                }
            }
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
            if (!started) {
                started = true;
                sendEvent(Json{{"event", "Started"}, {"data", {{"contentLength", contentLength}}}});
            }
            if (auto written = package.append(chunk); !written) throw std::runtime_error(written.error());
            if (hashing)
                hashing->update(chunk);
            else if (verifier)
                verifier->update(chunk);
            progress.arrived(chunk.size());
        });
    if (hashing) hashing->finish();
    if (!head) return head.takeError();
    if (head->status < 200 || head->status > 299)
        return fail("`Download request failed with status: " + std::to_string(head->status) + " " + head->reason + "`");
    TRY(package.finish());
    progress.flush();
    sendEvent(Json{{"event", "Finished"}});

    if (!verifier) return verifier.takeError();
    TRY(verifier->finish(package.path()));
    return package;
}

}  // namespace solvane
