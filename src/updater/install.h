// The pieces of installing a verified package: what the package is, the kind
// of installer this copy came with, where an installer is written, and the
// command line that starts it. installation.h puts them together.
//
// Threading: every function may run on any thread; installation runs on the
// thread of the updater command that asked for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/package_file.h"
#include "updater/updater_settings.h"

namespace solvane {

// What a package is: an installer executable (NSIS), a Windows Installer
// package (MSI), a ZIP archive holding one of them, or a self-contained
// executable that replaces the running one (the Linux build).
enum class PackageKind { Nsis, Msi, Zip, Executable };

// Which packages a build installs.
enum class InstallTarget { Windows, Linux };

// The executable records the installer kind it was delivered with in this
// 27-character constant; the packaging step overwrites its last three letters
// (DEB, RPM, APP, MSI, NSS).
std::string_view installerKindMarker();
// "nsis", "msi", "deb", "rpm", "appimage", or empty when unknown.
std::string installerKindName(std::string_view marker);

// Recognises the package from its first bytes ("invalid updater binary
// format" for anything else): on Windows ZIP, then MZ, then MSI; on Linux ELF.
Result<PackageKind> recognisePackage(std::span<const std::uint8_t> bytes, InstallTarget target);

// Arguments as the installers read them (see the two rules in install.cpp).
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
};
Result<InstallerCommandLine> prepareWindowsInstaller(std::span<const std::uint8_t> package,
                                                     const WindowsInstall& install);

// Whether this Linux copy may replace itself: a copy delivered as a system
// package ("deb", "rpm": its installer kind) belongs to the package manager,
// and the update says so before anything is downloaded.
Result<void> checkSelfReplaceable(std::string_view installerKind);

// The processor a program is built for, as ELF names it (e_machine).
enum class ElfMachine : std::uint16_t { X86_64 = 62, Aarch64 = 183 };
// The processor of this build.
ElfMachine thisMachine();

// Whether `bytes` is a whole program that `machine` can run: a 64-bit,
// little-endian ELF executable (fixed or position-independent) for that
// processor, with its program headers and every loaded segment inside the
// file (a cut-short copy fails here, not when it starts). The text says
// what is wrong: "the update is not a program for this machine: …".
Result<void> checkElfProgram(std::span<const std::uint8_t> bytes, ElfMachine machine);

}  // namespace solvane
