/*
 * Decides the two numbers a staged release is judged by: the manifest's share and this
 * installation's bucket. decodeManifest reads the share, so a bad one fails the whole manifest;
 * checkForUpdate asks for the bucket only when a share is set and the version qualifies, and
 * offers nothing when the bucket is at or above the share.
 */
#include "updater/check/rollout.h"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "base/build_config.h"
#include "platform/files.h"
#include "platform/os.h"

namespace solvane {

Result<std::optional<std::uint32_t>> rolloutShare(const Json& manifest) {
    if (!manifest.is_object()) return std::optional<std::uint32_t>();
    const auto it = manifest.find("rollout");
    if (it == manifest.end()) return std::optional<std::uint32_t>();
    // A value that is no number, null included, becomes -1 and so fails the range test below.
    const double percent = it->is_number() ? it->get<double>() : -1;
    if (!(percent >= 0 && percent <= 100))
        return fail("invalid value for `rollout`: " + it->dump() + ", expected a percentage from 0 to 100");
    // 2.5 gives 250; 100 gives 10,000, above the highest bucket, 9,999; 0.004 rounds to 0, which
    // admits no bucket.
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(std::lround(percent * 100)));
}

std::optional<std::filesystem::path> rolloutBucketPlace() {
    auto base = platform::os().knownFolder("localData");
    if (!base) return std::nullopt;
    return *base / SOLVANE_IDENTIFIER / "updates" / "rollout-bucket";
}

std::uint32_t installationBucket(const std::optional<std::filesystem::path>& file) {
    if (file) {
        if (auto kept = platform::readRegularFile(*file, 16)) {
            std::string_view text = kept->text();
            if (text.ends_with('\n')) text.remove_suffix(1);
            std::uint32_t bucket = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bucket);
            // The whole text must be the number: "12x", an empty file and "10000" all lead to a
            // new draw.
            if (error == std::errc() && end == text.data() + text.size() && bucket < kRolloutBuckets) return bucket;
        }
    }
    const std::uint32_t bucket = randombytes_uniform(kRolloutBuckets);
    if (file) {
        std::error_code ec;
        std::filesystem::create_directories(file->parent_path(), ec);
        const std::string text = std::to_string(bucket) + "\n";
        (void)platform::replaceFileWith(*file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    return bucket;
}

}  // namespace solvane
