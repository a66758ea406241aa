// The installation that hands the package to the system's package installer
// (a copy installed from the .deb): the verified .deb is kept in the user's
// data folder and opened with the desktop's opener (`xdg-open`, else
// `gio open`), which shows it in the package installer the desktop uses; the
// user confirms there, and this copy ends. Before anything is downloaded the
// desktop is asked which program opens .deb packages (`xdg-mime query
// default`, or `gio mime`): with none, the update is refused and the user told
// how to install it by hand. An opener that fails at once (an error exit
// within a few seconds) is the update's failure, told with the kept
// package's path. Built on every system: its checks are tested there too.
//
// Threading: runs on the thread of the update command that installs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/os.h"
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

// The media type of Debian packages, as the desktop's database names it.
inline constexpr std::string_view kDebMediaType = "application/vnd.debian.binary-package";

// How long an opener's own answer is waited for: one that has not ended by
// then has shown the package (a package installer's window is open).
inline constexpr std::chrono::milliseconds kOpenerPatience{3000};

struct HandedPackageOptions {
    // Runs the desktop's tools (tests answer for them); the system's
    // `OsServices::runAndWait` when empty.
    std::function<Result<platform::OsServices::ProgramRun>(const std::filesystem::path&,
                                                           const std::vector<std::string>&, std::chrono::milliseconds)>
        run = {};
    // The PATH the opener is looked for in; the environment's when unset.
    std::optional<std::string> searchPath = {};
    // Where the handed package is kept (the next update takes blocks from
    // it); <local data folder>/<identifier>/updates/last-package.deb when unset.
    std::optional<std::filesystem::path> keepPackageAt = {};
};
// The installer that hands a .deb to the system's package installer.
std::shared_ptr<const UpdateInstaller> handedPackage(HandedPackageOptions options = {});

}  // namespace solvane
