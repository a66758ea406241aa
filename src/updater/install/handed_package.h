// The installation that hands the package to the system's package installer
// (a copy installed from the .deb): the verified .deb is kept in the user's
// data folder and opened with the desktop's opener (`xdg-open`, else
// `gio open`), which shows it in the package installer the desktop uses; the
// user confirms there, and this copy ends. Built on every system: its checks
// are tested there too.
//
// Threading: runs on the thread of the update command that installs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "updater/install/installer.h"

namespace solvane {

// The program that opens a file on this desktop, with the arguments before
// the file: the first of `xdg-open`, `gio open` found in `searchPath` (a
// PATH value).
struct PackageOpener {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};
std::optional<PackageOpener> findPackageOpener(std::string_view searchPath);

struct HandedPackageOptions {
    // Starts the opener (tests record it); a new process of its own when empty.
    std::function<Result<void>(const std::filesystem::path&, const std::vector<std::string>&)> start = {};
    // The PATH the opener is looked for in; the environment's when unset.
    std::optional<std::string> searchPath = {};
    // Where the handed package is kept (the next update takes blocks from
    // it); <local data folder>/<identifier>/updates/last-package.deb when unset.
    std::optional<std::filesystem::path> keepPackageAt = {};
};
// The installer that hands a .deb to the system's package installer.
std::shared_ptr<const UpdateInstaller> handedPackage(HandedPackageOptions options = {});

}  // namespace solvane
