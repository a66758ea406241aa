// The scripts injected into every page, embedded at build time from
// src/bridge/scripts/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace solvane {

class InvokeKey;

namespace scripts {
std::string_view senderTemplate();
std::string_view processIpcMessageFn();
std::string_view bootstrap();
std::string_view core();
std::string_view path();
std::string_view event();
std::string_view window();
}  // namespace scripts

inline constexpr std::string_view kChannelFetchCommand = "plugin:__BRIDGE_CHANNEL__|fetch";

// A value as a script expression: JSON.parse('<JSON string literal with every
// backslash and single quote escaped>').
std::string scriptExpression(std::string_view value);

// Fills the sender template's four placeholders, in order.
// `osName` is the platform's: "windows" on Windows, "linux" here.
Result<std::string> prepareBridgeScript(std::string_view senderTemplate, const InvokeKey& key,
                                        std::string_view osName);

// What the injected scripts depend on.
struct PageScriptSettings {
    std::string osName = "windows";  // "windows": http://<scheme>.localhost URLs, "\\" paths
    bool useHttpsScheme = false;
    bool freezePrototype = false;
    std::string pattern = "brownfield";
    std::string windowLabel = "main";
    std::string webviewLabel = "main";
};

// The scripts every document of a web view gets at creation, in order:
// bootstrap, sender, metadata, core, path, event, window.
std::vector<std::string> initializationScripts(const PageScriptSettings& settings, std::string_view senderScript);

}  // namespace solvane
