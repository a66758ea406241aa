// What a download is given: this build's settings for it (trust anchors,
// time limits, where the package is written, where blocks may come from)
// and what the page asks of it (headers, a time limit).
//
// Threading: read-only while a download runs; its functions are called on
// the download's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/net/http_client.h"
#include "updater/updater_settings.h"

namespace solvane {

// The largest package an update may be (the product's installer is a few
// hundred MB): what a host sends beyond it is never written.
inline constexpr std::uint64_t kMaxPackageBytes = 2ULL << 30;

// Settings of this build for a download: the trust anchors and time limits,
// where the package is written, where blocks may come from. Built by name.
struct DownloadContext {
    const UpdaterSettings* settings = nullptr;
    std::optional<std::string> caFile = {};
    std::chrono::seconds stallLimit = kStallLimit;  // (shorter in tests)
    long minBytesPerSecond = kMinBytesPerSecond;    // (lower in tests)
    // No package is larger: a declared length above it is refused before the
    // body, and a body that grows past it is cut and refused.
    std::uint64_t maxPackageBytes = kMaxPackageBytes;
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

}  // namespace solvane
