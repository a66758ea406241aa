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

// The signature's check of a package as it arrives: hashed on a thread of
// its own when the signature's form allows, started over with the package.
// A key or signature that does not decode is reported by `verify`, after the
// transfer, as the verification's own error.
class ArrivingHash {
public:
    ArrivingHash(std::string signature, std::string pubkey)
        : signature_(std::move(signature)), pubkey_(std::move(pubkey)) {
        start();
    }

    void update(std::span<const std::uint8_t> chunk) {
        if (hashing_)
            hashing_->update(chunk);
        else if (verifier_ && *verifier_)
            (*verifier_)->update(chunk);
    }
    // The package starts over from its first byte.
    void restart() {
        hashing_.reset();
        start();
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
    void start() {
        verifier_.emplace(MinisignVerifier::create(signature_, pubkey_));
        if (*verifier_ && !(*verifier_)->needsContent()) {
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

// What a server said of the package in a whole answer (a 200): what a
// resumption asks for and checks against.
struct Representation {
    std::optional<std::uint64_t> length;  // Content-Length, when it was given and readable
    std::string validator;                // a strong ETag, else Last-Modified; empty when neither
};

std::optional<std::uint64_t> decimalHeader(const HttpHead& head, std::string_view name) {
    const std::string* value = findHeader(head.headers, name);
    if (!value || value->empty() || value->size() > 19 || value->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(*value);
}

Representation representationOf(const HttpHead& head) {
    Representation r{decimalHeader(head, "Content-Length"), {}};
    if (const std::string* tag = findHeader(head.headers, "ETag"); tag && !tag->starts_with("W/") && !tag->empty())
        r.validator = *tag;
    else if (const std::string* modified = findHeader(head.headers, "Last-Modified"))
        r.validator = *modified;
    return r;
}

// Why a 206 answer to "bytes=<from>-" cannot continue the package; nothing
// when it can: it must carry exactly the rest ("bytes <from>-<length - 1>/
// <length>") of the same representation.
std::optional<std::string> resumptionFault(const HttpHead& head, std::uint64_t from, const Representation& asked) {
    const std::string* range = findHeader(head.headers, "Content-Range");
    const std::string expected =
        "bytes " + std::to_string(from) + "-" + std::to_string(*asked.length - 1) + "/" + std::to_string(*asked.length);
    if (!range || *range != expected)
        return "the server resumed the download with other bytes than asked for (Content-Range: " +
               (range ? *range : std::string("none")) + ", asked for " + expected + ")";
    // The validator the resumption was asked with, where the answer names one of its kind.
    const std::string* named = findHeader(head.headers, asked.validator.starts_with('"') ? "ETag" : "Last-Modified");
    if (!asked.validator.empty() && named && *named != asked.validator)
        return std::string("the server resumed the download from another version of the package");
    return std::nullopt;
}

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
    // A page that asks for a range itself gets exactly what it asked for.
    const bool resumable = !hasHeader(headers, "Range") && !hasHeader(headers, "If-Range");

    // The package goes to a file of its own as it arrives (removed again
    // unless the download succeeds and is verified).
    auto& os = platform::os();
    PackageFile package = TRY(PackageFile::create(ctx.downloadRoot.empty() ? os.tempDir() : ctx.downloadRoot,
                                                  update.appName, update.version, systemRandomBytes()));
    ArrivingHash hash(update.signature, ctx.settings->pubkey);
    ProgressPacer progress([&](std::size_t length) {
        sendEvent(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    });
    Json contentLength = nullptr;  // the first answer's, for Started
    bool started = false;
    // Progress counts each byte of the package once: after a start over, the
    // bytes already counted are not counted again.
    std::uint64_t counted = 0;
    Representation current;            // of the answer the file's bytes come from
    std::optional<std::string> fatal;  // ends the download at once, resumable or not

    using Clock = std::chrono::steady_clock;
    const bool timed = options.timeout.has_value();  // the page's time for all of it
    const Clock::time_point deadline = timed ? Clock::now() + *options.timeout : Clock::time_point::max();
    for (int attempt = 0;; ++attempt) {
        const bool resuming = attempt > 0;
        const std::uint64_t from = package.size();
        HttpGetOptions get{update.downloadUrl.toString(),
                           headers,
                           options.timeout,
                           update.proxy,
                           ctx.settings->dangerousAcceptInvalidCerts,
                           ctx.settings->dangerousAcceptInvalidHostnames,
                           ctx.caFile,
                           ctx.stallLimit};
        if (timed)
            get.timeout = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (resuming) {
            get.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
            if (!current.validator.empty()) get.headers.push_back({"If-Range", current.validator});
        }
        auto head = httpGet(
            get,
            [&](const HttpHead& h) {
                if (h.status < 200 || h.status > 299) return false;
                if (!resuming) {
                    current = representationOf(h);
                    if (current.length) contentLength = *current.length;
                    return true;
                }
                if (h.status == 206) {
                    fatal = resumptionFault(h, from, current);
                    return !fatal;
                }
                if (h.status != 200) {
                    fatal = "the server answered a resumed download with status " + std::to_string(h.status) + " " +
                            h.reason;
                    return false;
                }
                // The whole package again: the server does not send ranges,
                // or the package changed since. The file starts over.
                if (auto emptied = package.restart(); !emptied) {
                    fatal = emptied.error();
                    return false;
                }
                hash.restart();
                current = representationOf(h);
                return true;
            },
            [&](std::span<const std::uint8_t> chunk) {
                if (!started) {
                    started = true;
                    sendEvent(Json{{"event", "Started"}, {"data", {{"contentLength", contentLength}}}});
                }
                if (auto written = package.append(chunk); !written) {
                    fatal = written.error();
                    throw std::runtime_error(written.error());
                }
                hash.update(chunk);
                if (package.size() > counted) {
                    progress.arrived(static_cast<std::size_t>(package.size() - counted));
                    counted = package.size();
                }
            });
        if (fatal) {
            hash.settle();
            return fail(*fatal);
        }
        if (head && head->status >= 200 && head->status <= 299) break;
        std::string failure =
            head ? "`Download request failed with status: " + std::to_string(head->status) + " " + head->reason + "`"
                 : head.error();
        // Resumed when the server named the package's length and the
        // transfer ended short of it (cut, stalled, or a server error in
        // answer to a resumption), while attempts and time are left.
        const bool cutShort = !head || (resuming && head->status >= 500);
        const auto pause = ctx.resume.firstPause * (1LL << std::min(attempt, 16));
        if (!resumable || !cutShort || !current.length || package.size() >= *current.length ||
            attempt + 1 >= ctx.resume.attempts || (timed && Clock::now() + pause >= deadline)) {
            hash.settle();
            return fail(std::move(failure));
        }
        std::this_thread::sleep_for(pause);
    }
    hash.settle();
    TRY(package.finish());
    progress.flush();
    sendEvent(Json{{"event", "Finished"}});
    TRY(hash.verify(package.path()));
    return package;
}

}  // namespace solvane
