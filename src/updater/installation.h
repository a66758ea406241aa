// Installing an update end to end, the way this platform does: on Windows the
// package's installer is written to a folder of its own and opened with the
// updater's command line; on Linux the package replaces the executable after
// a trial run. The update commands only decode their arguments and call this.
//
// Threading: runs on the thread of the update command that asked for it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/traits.h"
#include "updater/package_file.h"
#include "updater/update_check.h"

namespace solvane {

// What an installation needs of the running application.
struct InstallHost {
    // The application's own arguments, handed to the new version or the installer.
    std::vector<std::string> startupArguments;
    // Opens an installer with its parameters; the system's shell when empty
    // (tests record it).
    std::function<Result<void>(const std::filesystem::path&, const std::string&)> openInstaller = {};
    // The new version or the installer has taken over: cleans up and ends the
    // process (does not return).
    std::function<void()> handOver;
    // Where an opened installer's package is kept, for the next update to
    // take blocks from (none: not kept): moved there before the launch (copied
    // when it is on another volume); one that cannot be kept is left out.
    std::optional<std::filesystem::path> keepInstallerAt = {};
    // Hides (false) or shows again (true) the application's windows, while a
    // new version that replaces this one is watched; may be empty.
    std::function<void(bool)> showWindows = {};
};

// Whether this copy may install an update itself; asked before a download
// that ends in an installation (a Linux copy a package manager installed may not).
Result<void> checkInstallable(platform::UpdateInstall how);

// Installs the verified `package` of `update` and hands over to `host`;
// returns only when the installation failed, with the application and its
// records as they were (the package kept for the page).
Result<void> installUpdate(platform::UpdateInstall how, const PendingUpdate& update, PackageFile& package,
                           const InstallHost& host);

}  // namespace solvane
