// The updater's settings, decoded from the `updater` entry of the compiled-in
// plug-in configuration once, when the plug-in initialises. Read-only after.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/url.h"

namespace solvane {

enum class WindowsInstallMode { BasicUi, Quiet, Passive };

struct WindowsInstallSettings {
    WindowsInstallMode installMode = WindowsInstallMode::Passive;
    std::vector<std::string> installerArgs;
};

struct UpdaterSettings {
    std::vector<Url> endpoints;
    std::string pubkey;
    WindowsInstallSettings windows;
    bool dangerousInsecureTransportProtocol = false;
    bool dangerousAcceptInvalidCerts = false;
    bool dangerousAcceptInvalidHostnames = false;

    // Decodes and validates the entry. The texts are the ones a page or the
    // start-up error shows: "missing field `pubkey`", "unknown variant `x`,
    // expected one of `basicUi`, `quiet`, `passive`", "The configured updater
    // endpoint must use a secure protocol like `https`.", ...
    static Result<UpdaterSettings> decode(const nlohmann::ordered_json& entry);
};

// Decodes the `updater` entry of a configuration's `plugins` section; a
// failure names it as "plugins.updater".
Result<UpdaterSettings> decodeUpdaterEntry(const nlohmann::ordered_json& plugins);

}  // namespace solvane
