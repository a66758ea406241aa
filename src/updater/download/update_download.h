// The download of an update: the package written to a file of its own with
// Started, Progress and Finished events at a human rate, hashed as it arrives
// and verified against the signature before anyone may install it. Built
// from the blocks of an older file where it can be (block_download.h), else
// whole and resumed when cut short (whole_download.h); what the two share is
// in package_transfer.h, what the caller gives them in download_context.h.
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
#include "updater/check/update_check.h"
#include "updater/download/download_context.h"
#include "updater/download/package_file.h"

namespace solvane {

// A verified package, kept on disk until the page releases it.
struct DownloadedPackage final : Resource {
    explicit DownloadedPackage(PackageFile verified) : file(std::move(verified)) {}
    PackageFile file;
};

// Downloads the package of `update` into a file of its own, sending the
// events through `sendEvent` (failures to send are ignored), and verifies it;
// on any failure the file is gone again.
Result<PackageFile> downloadAndVerify(const DownloadContext& context, const PendingUpdate& update,
                                      const DownloadOptions& options,
                                      const std::function<void(const Json&)>& sendEvent);

}  // namespace solvane
