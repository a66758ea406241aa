// The updater's settings, decoded from the `updater` entry of the compiled-in
// plug-in configuration once, when the plug-in initialises. Read-only after.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"
#include "shell/url.h"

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

}  // namespace solvane
