// What both installation paths share: what a package is and the kind of
// installer this copy came with. windows_install.h and linux_install.h are the
// two paths; installation.h chooses between them.
//
// Threading: every function may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace solvane {

// What a package is: an installer executable (NSIS), a Windows Installer
// package (MSI), a ZIP archive holding one of them, or a self-contained
// executable that replaces the running one (the Linux build).
enum class PackageKind { Nsis, Msi, Zip, Executable };

// Which packages a build installs.
enum class InstallTarget { Windows, Linux };

// The executable records the installer kind it was delivered with in this
// 27-character constant; the packaging step overwrites its last three letters
// (DEB, RPM, APP, MSI, NSS; BIN for a plain Linux program, the build's own).
std::string_view installerKindMarker();
// "nsis", "msi", "deb", "rpm", "appimage", or empty when none or unknown.
std::string installerKindName(std::string_view marker);

// Whether `bytes` begins as an ELF file does.
bool isElfFile(std::span<const std::uint8_t> bytes);

// Recognises the package from its first bytes ("invalid updater binary
// format" for anything else): on Windows ZIP, then MZ, then MSI; on Linux ELF.
Result<PackageKind> recognisePackage(std::span<const std::uint8_t> bytes, InstallTarget target);

}  // namespace solvane
