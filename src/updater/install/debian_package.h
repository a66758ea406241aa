// What a Debian package of this client says it is: its control file's
// Package, Architecture and Version, and the identity of the program it
// installs (payload_identity.h), read from the package's own archives (an
// `ar` archive holding control.tar and data.tar, each stored or compressed
// with gzip, xz or zstd). Read by a copy installed from the .deb before it
// hands a new package to the system, and by the release check before a
// package is published (tools/release_check.cpp).
//
// Threading: every function may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/install/payload_identity.h"

namespace solvane {

// Where the package installs the client.
inline constexpr std::string_view kDebProgramPath = "usr/bin/solvane";
// The control file's names for this client's package and this build's processor.
inline constexpr std::string_view kDebPackageName = "solvane";
std::string_view thisDebArchitecture();

struct DebIdentity {
    std::string package;       // "solvane"
    std::string architecture;  // "amd64"
    std::string version;       // "1.0.24"
    ProgramIdentity program;   // of usr/bin/solvane
};

// Reads a package's identity; fails with what is wrong ("not a Debian
// package", a member that is missing or cut short, no usr/bin/solvane, a
// program that is not a build of this client).
Result<DebIdentity> readDebIdentity(std::span<const std::uint8_t> bytes);

// What makes `package` another release than `offeredVersion` of this
// client's package for copies like `running`, or nothing when it is that
// release: Package solvane, this build's architecture, the offered version,
// and a program inside of that version, for the same service and key,
// marked as delivered by a .deb.
std::optional<std::string> debMismatch(const DebIdentity& package, const ProgramIdentity& running,
                                       std::string_view offeredVersion);
// The same as a refusal that says what was offered and what came.
Result<void> checkDebIdentity(const DebIdentity& package, const ProgramIdentity& running,
                              std::string_view offeredVersion);

}  // namespace solvane
