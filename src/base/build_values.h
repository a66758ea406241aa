// What sets one client executable apart from another built from the same
// libraries: its version, the service it talks to, the key its updates are
// signed with and the trial a new Linux version gets. The libraries are
// compiled once; each executable links the definition of its own build
// (cmake/BuildVariants.cmake generates it: the product, the development client
// against the loopback stand-in, that client's next version). The product's
// name and identifier are the same for all of them (base/build_config.h).
//
// Threading: constant data, read from any thread.
#pragma once

#include <string_view>

namespace solvane {

struct BuildValues {
    std::string_view version;  // "1.0.23"
    int versionMajor;
    int versionMinor;
    int versionPatch;
    std::string_view serviceScheme;  // "https"
    std::string_view serviceHost;    // host[:port]
    std::string_view updaterPubkey;  // Base64 of the minisign public key file
    int updateTrialSeconds;          // how long a new Linux version has to show that it runs
    int updateGraceSeconds;          // how long it is watched after its first page
    // The bounds of every update transfer, whatever the page gives: the
    // largest package, and the lowest average rate over a window of seconds
    // below which a request ends (without a page timeout).
    long long updateMaxPackageBytes;
    long updateMinBytesPerSecond;
    int updateRateWindowSeconds;
};

// The values of the executable this code is linked into.
const BuildValues& buildValues();

}  // namespace solvane
