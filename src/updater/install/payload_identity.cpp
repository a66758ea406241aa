/*
 * Searches the raw bytes of a program or installer for known keys, collects the text after them
 * into an identity, and compares that with the running copy's identity and the offered version.
 * Programs are read through narrow stamps and the kind marker, installers through UTF-16LE
 * strings. The readers fail when a value is missing; the comparisons return a reason, or nothing
 * when all fields agree. No state is kept between calls.
 */
#include "updater/install/payload_identity.h"

#include "base/build_values.h"
#include "updater/install/package_kind.h"

namespace solvane {

std::optional<std::string> valueAfter(std::span<const std::uint8_t> bytes, std::string_view key, bool wide,
                                      std::size_t limit) {
    // In wide form each key character is followed by a zero byte, so "Pr" is searched as 50 00 72
    // 00.
    std::string needle;
    for (char c : key) {
        needle += c;
        if (wide) needle += '\0';
    }
    const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t at = haystack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    at += needle.size();
    const std::size_t unit = wide ? 2 : 1;
    // A wide unit ends the text only if both its bytes are zero: 'A' is 41 00 and must not stop
    // it. The callers test `at + unit` first, which keeps the read of `i + 1` in range.
    const auto nul = [&](std::size_t i) { return haystack[i] == '\0' && (!wide || haystack[i + 1] == '\0'); };
    while (at + unit <= haystack.size() && nul(at)) at += unit;  // the key's end and the padding after it
    std::string value;
    // Only the low byte of a wide unit is kept, which is exact for ASCII. `limit` counts
    // characters, not bytes, and longer text is cut without an error.
    for (; at + unit <= haystack.size() && !nul(at) && value.size() < limit; at += unit) value += haystack[at];
    return value;
}

std::optional<std::string> programStamp(std::span<const std::uint8_t> bytes, std::string_view name, std::size_t limit) {
    const std::string key = "solvane-" + std::string(name) + ":";
    const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t at = haystack.find(key); at != std::string_view::npos; at = haystack.find(key, at + 1)) {
        std::size_t end = at + key.size();
        // Unlike `valueAfter`, no padding is skipped: a key with a NUL right after it is passed
        // over and the search goes on, so "solvane-version:" alone loses to a later
        // "solvane-version:1.0.24".
        if (end >= haystack.size() || haystack[end] == '\0') continue;
        std::string value;
        for (; end < haystack.size() && haystack[end] != '\0' && value.size() < limit; ++end) value += haystack[end];
        return value;
    }
    return std::nullopt;
}

Result<ProgramIdentity> readProgramIdentity(std::span<const std::uint8_t> bytes) {
    auto version = programStamp(bytes, "version", 64);
    auto service = programStamp(bytes, "service", 256);
    auto pubkey = programStamp(bytes, "pubkey", 1024);
    // The marker without its three kind letters, 24 of 27 characters, is the key; those letters
    // are then read as the value.
    const std::string_view markerKey = installerKindMarker().substr(0, installerKindMarker().size() - 3);
    auto marker = valueAfter(bytes, markerKey, false, 3);
    if (!version || version->empty() || !service || !pubkey || !marker || marker->size() != 3)
        return fail("it carries no version, service, key or kind stamp: it is not a build of this client");
    return ProgramIdentity{std::move(*version), std::move(*service), std::move(*pubkey), std::move(*marker)};
}

ProgramIdentity thisProgramsIdentity() {
    const BuildValues& values = buildValues();
    const std::string_view marker = installerKindMarker();
    // Must be spelled exactly as the service stamp in a package, since the two are compared as
    // whole strings.
    return {std::string(values.version), std::string(values.serviceScheme) + "://" + std::string(values.serviceHost),
            std::string(values.updaterPubkey), std::string(marker.substr(marker.size() - 3))};
}

ProgramIdentity expectedIdentity(const std::optional<std::string>& signedNextKey) {
    ProgramIdentity identity = thisProgramsIdentity();
    // Replaces the key rather than adding one: a package still carrying this copy's key is then a
    // mismatch.
    if (signedNextKey) identity.pubkey = *signedNextKey;
    return identity;
}

// Only the first difference is reported, in the order service, key, kind, version. The version
// test is plain text equality, so older and newer builds are both refused.
std::optional<std::string> programMismatch(const ProgramIdentity& package, const ProgramIdentity& running,
                                           std::string_view offeredVersion) {
    if (package.service != running.service)
        return "it is a build for the service at " + package.service + ", not " + running.service;
    if (package.pubkey != running.pubkey) return "it trusts another update key than this copy";
    if (package.kindMarker != running.kindMarker)
        return "it is the program of another kind of copy (" + package.kindMarker + ", this copy is " +
               running.kindMarker + ")";
    if (package.version != offeredVersion) return "it is version " + package.version;
    return std::nullopt;
}

Result<InstallerIdentity> readInstallerIdentity(std::span<const std::uint8_t> bytes) {
    auto version = valueAfter(bytes, "ProductVersion", true, 64);
    auto service = valueAfter(bytes, "SolvaneService", true, 256);
    auto pubkey = valueAfter(bytes, "SolvanePubkey", true, 1024);
    if (!version || version->empty() || !service || service->empty() || !pubkey || pubkey->empty())
        return fail(
            "it carries no ProductVersion, SolvaneService or SolvanePubkey in its version resource: it is not an "
            "installer of this client");
    return InstallerIdentity{std::move(*version), std::move(*service), std::move(*pubkey)};
}

// Same order as `programMismatch`, but without the kind, which an installer's identity does not
// hold.
std::optional<std::string> installerMismatch(const InstallerIdentity& installer, const ProgramIdentity& running,
                                             std::string_view offeredVersion) {
    if (installer.service != running.service)
        return "it is an installer for the service at " + installer.service + ", not " + running.service;
    if (installer.pubkey != running.pubkey) return "it installs a build that trusts another update key than this copy";
    if (installer.version != offeredVersion) return "it is the installer of version " + installer.version;
    return std::nullopt;
}

// The text promises that nothing was installed, so call it before anything is written or started.
Error notTheOfferedRelease(std::string_view offeredVersion, const std::string& why) {
    return fail("the update is not the release that was offered (" + std::string(offeredVersion) + "): " + why +
                "; nothing was installed");
}

Result<void> checkProgramIdentity(const ProgramIdentity& package, const ProgramIdentity& running,
                                  std::string_view offeredVersion) {
    // A value here means refusal: `programMismatch` returns the reason, and nothing on a match.
    if (auto why = programMismatch(package, running, offeredVersion)) return notTheOfferedRelease(offeredVersion, *why);
    return {};
}

}  // namespace solvane
