// The download of an update: the package written to a file of its own with
// Started, Progress and Finished events at a human rate, hashed as it arrives
// and verified against the signature before anyone may install it. Built
// from the blocks of an older file where it can be (block_download.cpp),
// else whole and resumed when cut short (whole_download.cpp); what the two
// share is in package_transfer.h.
//
// Threading: `downloadAndVerify` runs on the calling thread (an update
// command's own) and hashes on a thread of its own for the transfer's length.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/resource.h"
#include "updater/package_file.h"
#include "updater/update_check.h"

namespace solvane {

// A verified package, kept on disk until the page releases it.
struct DownloadedPackage final : Resource {
    explicit DownloadedPackage(PackageFile verified) : file(std::move(verified)) {}
    PackageFile file;
};

// Settings of this build for a download: the trust anchors and time limits,
// where the package is written, where blocks may come from. Built by name.
struct DownloadContext {
    const UpdaterSettings* settings = nullptr;
    std::optional<std::string> caFile = {};
    std::chrono::seconds stallLimit = kStallLimit;  // (shorter in tests)
    // A download cut short resumes from the bytes it has: at most `attempts`
    // requests in all, the pause before the next doubling from `firstPause`.
    struct Resume {
        int attempts = 5;
        std::chrono::milliseconds firstPause{1000};
    } resume = {};  // (quicker in tests)
    // Where downloads are written (the system's temporary folder when empty).
    std::filesystem::path downloadRoot = {};
    // The file a download may take blocks from, when the package's block map
    // is published: the older version of the package that this system keeps
    // (none when unset or when it has none). It is copied into the
    // download's own folder and read there: no other program changes what is
    // read, and a file that changed during the copy only has blocks that
    // fail their names, a fault that ends in a whole download.
    std::function<std::optional<std::filesystem::path>()> differentialBase = {};
    // True once the page that asked has gone: the transfers and pauses end at
    // once with `kCancelledText`. May be empty.
    std::function<bool()> cancelled = {};
    // Where a download says what it moved (a line for the log); may be empty.
    std::function<void(const std::string&)> note = {};
};

struct DownloadOptions {
    std::optional<std::vector<std::pair<std::string, std::string>>> headers;
    std::optional<std::chrono::milliseconds> timeout;
};

// Downloads the package of `update` into a file of its own, sending the
// events through `sendEvent` (failures to send are ignored), and verifies it;
// on any failure the file is gone again.
Result<PackageFile> downloadAndVerify(const DownloadContext& context, const PendingUpdate& update,
                                      const DownloadOptions& options,
                                      const std::function<void(const Json&)>& sendEvent);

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

}  // namespace solvane
