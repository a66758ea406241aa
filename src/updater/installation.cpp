#include "updater/installation.h"

#include "updater/install.h"
#include "updater/linux_install.h"
#include "updater/windows_install.h"

namespace solvane {

Result<void> checkInstallable(platform::UpdateInstall how) {
    if (how == platform::UpdateInstall::ReplaceExecutable)
        TRY(checkSelfReplaceable(installerKindName(installerKindMarker())));
    return {};
}

Result<void> installUpdate(platform::UpdateInstall how, const PendingUpdate& update, PackageFile& package,
                           const InstallHost& host) {
    TRY(checkInstallable(how));
    if (how == platform::UpdateInstall::ReplaceExecutable)
        TRY(replaceThisExecutable(package, host));
    else
        TRY(openWindowsInstaller(update, package, host));
    // The new version or the installer has a copy of its own: the download's
    // file goes before the process ends (a failure keeps it for the page).
    package.remove();
    host.handOver();
    return {};  // (the hand-over ends the process)
}

}  // namespace solvane
