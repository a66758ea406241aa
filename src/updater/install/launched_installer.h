// The installation that launches an installer (Windows): the package's
// installer written into a folder of its own (a ZIP archive's extracted) and
// opened with the updater's command line, in the two argument rules of NSIS
// and of the Windows Installer. Built on every system: the Linux suite tests
// this path too.
//
// Threading: runs on the thread of the update command that installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/download/package_file.h"
#include "updater/install/installer.h"
#include "updater/install/installer_publisher.h"
#include "updater/install/package_kind.h"
#include "updater/install/payload_identity.h"
#include "updater/updater_settings.h"

namespace solvane {

// Arguments as the installers read them (the two rules in launched_installer.cpp).
std::string escapeNsisArgument(std::string_view argument);
std::string escapeMsiArgument(std::string_view argument);

struct InstallerCommandLine {
    std::filesystem::path file;
    std::string parameters;  // the arguments joined by single spaces
};

// The installer executable with the mode arguments, /UPDATE, /ARGS, the
// application's arguments and the configured installer arguments.
InstallerCommandLine nsisCommandLine(const std::filesystem::path& installer, const WindowsInstallSettings& settings,
                                     const std::vector<std::string>& appArgs);
// msiexec (under `systemRoot` when it is known) with /i, the package (quoted),
// the mode argument, /promptrestart, the installer arguments and the
// application's arguments in LAUNCHAPPARGS.
InstallerCommandLine msiCommandLine(const std::filesystem::path& package, const WindowsInstallSettings& settings,
                                    const std::vector<std::string>& appArgs,
                                    const std::optional<std::string>& systemRoot);

// A new folder <app>-<version>-updater-XXXXXX under `tempRoot`, made for this
// installation only (owner access only); another name is drawn while one is
// taken, and after 65,536 tries it fails with "too many temporary files exist".
Result<std::filesystem::path> createUpdaterFolder(const std::filesystem::path& tempRoot, std::string_view app,
                                                  std::string_view version, const RandomBytes& random);

// Creates `file` (which must not exist) and writes `bytes`; a failed write
// removes the file again. Failures carry the I/O error's text.
Result<void> writeNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// Extracts a ZIP archive into `folder` and returns the first `exe` or `msi`
// file of the folder. An entry whose path would leave the folder (absolute,
// "..", a drive prefix) fails the extraction before anything is written.
Result<std::filesystem::path> extractInstaller(std::span<const std::uint8_t> archive,
                                               const std::filesystem::path& folder);

// Everything before the launch on Windows: the package written into a new
// folder and its command line.
struct WindowsInstall {
    std::filesystem::path tempRoot;
    std::string appName;
    std::string version;
    WindowsInstallSettings settings;
    std::vector<std::string> appArgs;
    std::optional<std::string> systemRoot;
    RandomBytes random;
    // The copy the installer is for: when given, the installer (the package,
    // or the one a ZIP holds) must be the release `version` for it (an
    // executable's version resource: payload_identity.h; an MSI's
    // ProductVersion: msi_package.h), or it is refused and nothing is left.
    std::optional<ProgramIdentity> running = std::nullopt;
    // The running program's publisher, when it is signed: the installer (the
    // one a ZIP holds, too) must be signed by it (installer_publisher.h), or
    // it is refused and nothing is left.
    std::optional<PublisherCheck> publisher = std::nullopt;
};
Result<InstallerCommandLine> prepareWindowsInstaller(std::span<const std::uint8_t> package,
                                                     const WindowsInstall& install);

// Writes the installer of `update` from `package` into a folder of its own,
// for the program at `program` (its identity is this copy's, its publisher
// the one at that path); its command line.
Result<InstallerCommandLine> writeWindowsInstaller(const PendingUpdate& update, const PackageFile& package,
                                                   const InstallHost& host, const std::filesystem::path& program);

struct LaunchedInstallerOptions {
    // Opens an installer with its parameters (tests record it); the system's
    // shell when empty.
    std::function<Result<void>(const std::filesystem::path&, const std::string&)> openInstaller = {};
    // Where an opened installer's package is kept, for the next update to
    // take blocks from: moved there before the launch (copied when it is on
    // another volume). <local data folder>/<identifier>/updates/last-installer
    // when unset.
    std::optional<std::filesystem::path> keepInstallerAt = {};
    // The program whose publisher must have signed the installer: the one
    // this process runs from when unset (tests name a signed stand-in).
    std::optional<std::filesystem::path> publisherOf = {};
};
// The installer that launches the package's installer.
std::shared_ptr<const UpdateInstaller> launchedInstaller(LaunchedInstallerOptions options = {});

}  // namespace solvane
