#include "updater/installation.h"

#include "platform/os.h"
#include "updater/install.h"
#include "updater/self_replace.h"

namespace solvane {
namespace {

void randomBytes(std::span<std::uint8_t> out) {
    platform::os().randomBytes(out);
}

// The new version is started from beside the executable and takes its place
// once it runs; until then this one stays as it is.
Result<void> replaceThisExecutable(PackageFile& package, const InstallHost& host) {
    const SelfReplace how{.executable = TRY(platform::os().currentExe()),
                          .args = host.startupArguments,
                          .trialLimit = updateTrialLimit(),
                          .random = randomBytes};
    const MappedFile bytes = TRY(package.map());
    return replaceExecutable(bytes.span(), how);
}

// The installer written into a folder of its own and opened with the
// updater's command line. Opened before the process ends, so that a launch
// that fails leaves the records in place.
Result<void> openWindowsInstaller(const PendingUpdate& update, PackageFile& package, const InstallHost& host) {
    auto& os = platform::os();
    const WindowsInstall install{.tempRoot = os.tempDir(),
                                 .appName = update.appName,
                                 .version = update.version,
                                 .settings = update.install,
                                 .appArgs = host.startupArguments,
                                 .systemRoot = os.environmentVariable("SYSTEMROOT"),
                                 .random = randomBytes};
    InstallerCommandLine command;
    {
        const MappedFile bytes = TRY(package.map());  // (unmapped before the file is removed)
        command = TRY(prepareWindowsInstaller(bytes.span(), install));
    }
    return host.openInstaller ? host.openInstaller(command.file, command.parameters)
                              : os.openFile(command.file, command.parameters);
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
