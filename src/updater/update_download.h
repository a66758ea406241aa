// The download of an update: the package written to a file of its own with
// Started, Progress and Finished events at a human rate, hashed as it arrives
// and verified against the signature before anyone may install it.
//
// Threading: `downloadAndVerify` runs on the calling thread (an update
// command's own) and hashes on a thread of its own for the transfer's length.
#pragma once

#include <chrono>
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

struct DownloadOptions {
    std::optional<std::vector<std::pair<std::string, std::string>>> headers;
    std::optional<std::chrono::milliseconds> timeout;
};

// Downloads the package of `update` into a file of its own, sending the
// events through `sendEvent` (failures to send are ignored), and verifies it;
// on any failure the file is gone again.
Result<PackageFile> downloadAndVerify(const CheckContext& context, const PendingUpdate& update,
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
