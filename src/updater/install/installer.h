// How this system installs an update, decided in one place: the manifest
// entries it asks for, whether this copy may install at all, the file a
// download may take blocks from, the packages it takes, and the installation.
// The application chooses one implementation at start-up, beside its window
// system (installer_choice.h); the update commands only ask it. Each
// implementation is built, and tested, on every system:
//   - launchedInstaller() (launched_installer.h): the package is an installer
//     that the system's shell opens; the last one is kept for the next
//     update to take blocks from (kept_package.h);
//   - replacedExecutable() (replaced_executable.h): the package is the new
//     executable, tried and then renamed over this one (self_replace.h);
//   - handedPackage() (handed_package.h): the package is a .deb handed to the
//     system's package installer; the last one is kept as the installer is.
// What a package is, and the installer kind this copy was delivered with,
// are package_kind.h's.
//
// Threading: an installer is read-only once made, and its members may be
// called from any thread; installations run one at a time (`installUpdate`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "updater/check/update_check.h"
#include "updater/download/package_file.h"
#include "updater/install/package_kind.h"

namespace solvane {

// What an installation needs of the running application.
struct InstallHost {
    // The application's own arguments, handed to the new version or the installer.
    std::vector<std::string> startupArguments;
    // The new version or the installer has taken over: cleans up and ends the
    // process (does not return).
    std::function<void()> handOver;
    // Hides (false) or shows again (true) the application's windows, while a
    // new version that replaces this one is watched; may be empty.
    std::function<void(bool)> showWindows = {};
};

class UpdateInstaller {
public:
    virtual ~UpdateInstaller() = default;
    // The release manifest's name of this system: the check asks for
    // "<target>-x86_64-<kind>" (with `installerKind`), then "<target>-x86_64".
    virtual std::string target() const = 0;
    // The kind of installer this copy was delivered with ("nsis", "deb"),
    // empty for none.
    virtual std::string installerKind() const = 0;
    // Whether this copy may install an update; asked before a download that
    // ends in an installation.
    virtual Result<void> checkInstallable() const = 0;
    // The file a download may take blocks from, when there is one.
    virtual std::optional<std::filesystem::path> differentialBase() const = 0;
    // What the package is, from its first bytes ("invalid updater binary
    // format" for what this installer does not take).
    virtual Result<PackageKind> recognise(std::span<const std::uint8_t> package) const = 0;
    // Everything up to the hand-over: the new version or the installer runs
    // when this returns. On failure the application and its records are as
    // they were.
    virtual Result<void> install(const PendingUpdate& update, const PackageFile& package,
                                 const InstallHost& host) const = 0;
};

// Installs the verified `package` of `update` with `installer` and hands over
// to `host`; returns only when the installation failed (the package kept for
// the page). One installation at a time in this process: a second one is
// refused with "an update is already being installed".
Result<void> installUpdate(const UpdateInstaller& installer, const PendingUpdate& update, PackageFile& package,
                           const InstallHost& host);

}  // namespace solvane
