// Staged releases: a manifest may offer its release to a share of the
// installations only (its `rollout` member, a percentage; members the
// manifest format does not know are ignored by it, so clients that predate
// the member take the release). Each installation draws a bucket once, from
// 0 to 9,999, and keeps it; a release is offered to it when its bucket is
// below the share in hundredths of a percent (10 %: buckets 0 to 999).
//
// Threading: any thread; the bucket file is written as the updater's other
// files are (a new file renamed over the name, never through a link).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "base/result.h"

namespace solvane {

inline constexpr std::uint32_t kRolloutBuckets = 10'000;

// The share of a manifest's `rollout` member in hundredths of a percent, or
// nothing when the manifest has none; fails when it is not a number from 0
// to 100.
Result<std::optional<std::uint32_t>> rolloutShare(const Json& manifest);

// Where the bucket is kept: <local data folder>/<identifier>/updates/rollout-bucket
// (none when the system names no such folder).
std::optional<std::filesystem::path> rolloutBucketPlace();

// The bucket kept in `file`; one drawn and kept there when the file is
// missing or holds anything but a bucket. A bucket that cannot be kept
// (a folder that cannot be written) is used for this check only.
std::uint32_t installationBucket(const std::optional<std::filesystem::path>& file);

}  // namespace solvane
