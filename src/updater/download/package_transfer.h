// What the two ways of downloading a package share: the package's file, its
// hash as it arrives, what the page sees, and requests with the page's
// headers and time limit. update_download.cpp tries a build from blocks
// (block_download.cpp), then a whole download (whole_download.cpp).
//
// Threading: a PackageTransfer belongs to the update command's thread that
// downloads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "updater/check/update_check.h"
#include "updater/download/download_context.h"
#include "updater/download/package_file.h"
#include "updater/net/http_client.h"
#include "updater/verify/arriving_hash.h"

namespace solvane {

// Progress at a human rate: what arrived since the last Progress event, the
// first chunk at once, then at most every 50 ms (at most 20 a second, however
// fast the link); `flush` hands over the rest before Finished. Used on the
// transfer's thread only.
class ProgressPacer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kInterval{50};

    explicit ProgressPacer(std::function<void(std::size_t)> emit, Clock clock = std::chrono::steady_clock::now)
        : emit_(std::move(emit)), clock_(std::move(clock)) {}
    void arrived(std::size_t length);
    void flush();

private:
    void send(std::chrono::steady_clock::time_point now);

    std::function<void(std::size_t)> emit_;
    Clock clock_;
    std::size_t pending_ = 0;
    bool sentAny_ = false;
    std::chrono::steady_clock::time_point lastSent_;
};

// What the page sees of a download: one Started, Progress events that count
// each byte of the package once (after a start over, the bytes already
// counted are not counted again), one Finished.
class PageEvents {
public:
    explicit PageEvents(const std::function<void(const Json&)>& send)
        : send_(send), progress_([this](std::size_t length) {
              send_(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
          }) {}

    void start(const Json& contentLength) {
        if (started_) return;
        started_ = true;
        send_(Json{{"event", "Started"}, {"data", {{"contentLength", contentLength}}}});
    }
    // The package's file has reached `size` bytes.
    void reached(std::uint64_t size) {
        if (size <= counted_) return;
        progress_.arrived(static_cast<std::size_t>(size - counted_));
        counted_ = size;
    }
    void finish() {
        progress_.flush();
        send_(Json{{"event", "Finished"}});
    }

private:
    const std::function<void(const Json&)>& send_;
    ProgressPacer progress_;
    bool started_ = false;
    std::uint64_t counted_ = 0;
};

// The deadline `timeout` from now; none for a limit beyond what the clock holds.
inline std::chrono::steady_clock::time_point deadlineAfter(std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    if (!timeout) return Clock::time_point::max();
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return *timeout >= room ? Clock::time_point::max() : now + *timeout;
}

// One download of a package: the file it is written to, its hash, the
// page's events and the requests it makes.
class PackageTransfer {
public:
    using Clock = std::chrono::steady_clock;

    PackageTransfer(const DownloadContext& context, const PendingUpdate& pending, std::vector<HttpHeader> sent,
                    const DownloadOptions& options, PackageFile file, PageEvents& page)
        : ctx(context),
          update(pending),
          headers(std::move(sent)),
          timeout(options.timeout),
          deadline(deadlineAfter(options.timeout)),
          package(std::move(file)),
          hash(pending.signature, context.settings->pubkey),
          events(page) {}

    // A page that asks for a range itself gets exactly what it asked for.
    bool hasNoRangeHeaders() const { return !hasHeader(headers, "Range") && !hasHeader(headers, "If-Range"); }

    void note(const std::string& text) const {
        if (ctx.note) ctx.note(text);
    }

    bool cancelled() const { return ctx.cancelled && ctx.cancelled(); }

    // Why the download must end now, whatever else it could try: the page
    // has gone, or its time is over.
    std::optional<std::string> mustEnd() const {
        if (cancelled()) return std::string(kCancelledText);
        if (timeout && Clock::now() >= deadline) return timedOutText(*timeout);
        return std::nullopt;
    }

    // Waits `pause`; false when the page went meanwhile.
    bool pauseFor(std::chrono::milliseconds pause) const;

    // The refusal of a package above the limit.
    std::string tooLarge() const {
        return "the package is larger than the " + std::to_string(ctx.maxPackageBytes) +
               " bytes an update may be: it is not downloaded";
    }

    // A request of `url` with the page's headers, proxy and what is left of its time.
    HttpGetOptions request(std::string url) const;

    // The server has shown that the package is `total` bytes long: the page
    // learns it, and nothing is written past it.
    void confirmed(std::uint64_t total) {
        if (length) return;
        length = total;
        events.start(total);
    }

    Result<void> append(std::span<const std::uint8_t> bytes) {
        if (length && package.size() + bytes.size() > *length)
            return fail("more bytes than the package's " + std::to_string(*length));
        if (package.size() + bytes.size() > ctx.maxPackageBytes) return fail(tooLarge());
        TRY(package.append(bytes));
        hash.update(bytes);
        events.reached(package.size());
        return {};
    }

    Result<void> flushAndVerify() {
        TRY(package.flush());
        return hash.verify(package.path());
    }

    // Empties the file and the hash for a whole download.
    void startOver() {
        if (package.restart()) hash.restart();
        length.reset();
    }

    Result<PackageFile> finishBuilt() {
        TRY(package.finish());
        events.finish();
        return std::move(package);
    }
    Result<PackageFile> finishWhole() {
        hash.settle();
        TRY(package.finish());
        events.finish();
        TRY(hash.verify(package.path()));
        return std::move(package);
    }

    const DownloadContext& ctx;
    const PendingUpdate& update;
    const std::vector<HttpHeader> headers;
    const std::optional<std::chrono::milliseconds> timeout;  // the page's, for all of it
    const Clock::time_point deadline;
    PackageFile package;
    ArrivingHash hash;
    PageEvents& events;
    std::optional<std::uint64_t> length;  // what the server confirmed of a package built from blocks
};

}  // namespace solvane
