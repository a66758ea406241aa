// What a build of this client says of itself in its own bytes, read the same
// way by the client before it installs a package and by the release check
// before it publishes one (tools/release_check.cpp): the stamps every build
// writes (its version, the service it reaches, the update key it trusts:
// base/build_values.cpp.in) and the installer-kind marker (package_kind.h).
// A signature proves who signed a package, not which release it is: a
// package is installed only when its identity is the one offered to this
// copy (no older or newer build under the offered version, no build for
// another service, key or kind of copy).
//
// Threading: every function may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace solvane {

// The text that follows `key` in `bytes`, up to the next NUL (in UTF-16LE
// when `wide`) or `limit` characters, or nothing when the key is not there.
std::optional<std::string> valueAfter(std::span<const std::uint8_t> bytes, std::string_view key, bool wide,
                                      std::size_t limit = 64);

// The value of a program's stamp `name` ("version" for
// "solvane-version:<value>"): the first place where the key is followed by a
// value at once (a program that reads stamps, as this one does, also holds
// the key's own text, with nothing after it). At most `limit` characters.
std::optional<std::string> programStamp(std::span<const std::uint8_t> bytes, std::string_view name,
                                        std::size_t limit = 1024);

struct ProgramIdentity {
    std::string version;     // "1.0.24"
    std::string service;     // "https://solvane.tavik.fr"
    std::string pubkey;      // Base64 of the minisign public key file
    std::string kindMarker;  // the installer kind's three letters ("BIN", "DEB")
};

// The identity a program carries; fails with "it is not a build of this
// client" when a stamp is missing.
Result<ProgramIdentity> readProgramIdentity(std::span<const std::uint8_t> bytes);

// The running copy's identity (its own build values and marker).
ProgramIdentity thisProgramsIdentity();

// The identity a package of this copy's update must carry: this copy's,
// but trusting `signedNextKey` when the package's verified signature names
// one (`PackageFile::signedNextKey`: a release that moves the clients to a
// new update key).
ProgramIdentity expectedIdentity(const std::optional<std::string>& signedNextKey);

// What an installer of this client carries in its version resource, beside
// its "ProductVersion": the service its program reaches ("SolvaneService")
// and the update key it trusts ("SolvanePubkey"), written by the build
// (packaging/windows/solvane.nsi).
struct InstallerIdentity {
    std::string version;
    std::string service;
    std::string pubkey;
};

// The identity an installer carries; fails with "it carries no …" when a
// string is missing.
Result<InstallerIdentity> readInstallerIdentity(std::span<const std::uint8_t> bytes);

// What makes `installer` another release than `offeredVersion` for the copy
// `running`, or nothing when it is that release.
std::optional<std::string> installerMismatch(const InstallerIdentity& installer, const ProgramIdentity& running,
                                             std::string_view offeredVersion);

// What makes `package` another release than `offeredVersion` for the copy
// `running` (another service, key or kind of copy, another version), or
// nothing when it is that release.
std::optional<std::string> programMismatch(const ProgramIdentity& package, const ProgramIdentity& running,
                                           std::string_view offeredVersion);

// The refusal of a package that is not the release offered: it says what
// was offered and, in `why`, what came.
Error notTheOfferedRelease(std::string_view offeredVersion, const std::string& why);

// Whether `package` is the release `offeredVersion` for the copy `running`;
// the error is `notTheOfferedRelease`'s.
Result<void> checkProgramIdentity(const ProgramIdentity& package, const ProgramIdentity& running,
                                  std::string_view offeredVersion);

}  // namespace solvane
