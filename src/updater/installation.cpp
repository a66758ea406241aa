#include "updater/installation.h"

#include "updater/install.h"
#include "updater/linux_install.h"
#include "updater/windows_install.h"

namespace solvane {
namespace {

// Copies `file` to `target` whole or not at all (written beside it, then
// renamed over it); best effort.
void keepFile(const std::filesystem::path& file, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::filesystem::path partial = target;
    partial += ".partial";
    if (!std::filesystem::copy_file(file, partial, std::filesystem::copy_options::overwrite_existing, ec) || ec) {
        std::filesystem::remove(partial, ec);
        return;
    }
    std::filesystem::rename(partial, target, ec);
    if (ec) std::filesystem::remove(partial, ec);
}

}  // namespace

Result<void> checkInstallable(platform::UpdateInstall how) {
    if (how == platform::UpdateInstall::ReplaceExecutable)
        TRY(checkSelfReplaceable(installerKindName(installerKindMarker())));
    return {};
}

Result<void> installUpdate(platform::UpdateInstall how, const PendingUpdate& update, PackageFile& package,
                           const InstallHost& host) {
    TRY(checkInstallable(how));
    if (how == platform::UpdateInstall::ReplaceExecutable) {
        TRY(replaceThisExecutable(package, host));
    } else {
        TRY(openWindowsInstaller(update, package, host));
        if (host.keepInstallerAt) keepFile(package.path(), *host.keepInstallerAt);
    }
    // The new version or the installer has a copy of its own: the download's
    // file goes before the process ends (a failure keeps it for the page).
    package.remove();
    host.handOver();
    return {};  // (the hand-over ends the process)
}

}  // namespace solvane
