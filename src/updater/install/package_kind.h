// What a package is (recognised from its first bytes) and the kind of
// installer this copy came with: what the installers share. installer.h is
// the installers' interface.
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
// package (MSI), a ZIP archive holding one of them, a self-contained
// executable that replaces the running one (the Linux build), or a Debian
// package for the system's package installer.
enum class PackageKind { Nsis, Msi, Zip, Executable, Deb };

// The executable records the installer kind it was delivered with in this
// 27-character constant; the packaging step overwrites its last three letters
// (DEB, RPM, APP, MSI, NSS; BIN for a plain Linux program, the build's own).
std::string_view installerKindMarker();
// "nsis", "msi", "deb", "rpm", "appimage", or empty when none or unknown.
std::string installerKindName(std::string_view marker);

// Whether `bytes` begins as an ELF file does.
bool isElfFile(std::span<const std::uint8_t> bytes);
// Whether `bytes` begins as a Debian package does: an `ar` archive whose
// first member is "debian-binary".
bool isDebPackage(std::span<const std::uint8_t> bytes);

// Recognises an installer package from its first bytes: ZIP, then MZ, then
// MSI ("invalid updater binary format" for anything else).
Result<PackageKind> recogniseInstaller(std::span<const std::uint8_t> bytes);

}  // namespace solvane
