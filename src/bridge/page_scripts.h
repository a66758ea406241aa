// The scripts injected into every page, embedded at build time from
// src/bridge/scripts/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/traits.h"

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

// The channel fetch group and its one command.
inline constexpr std::string_view kChannelGroup = "__BRIDGE_CHANNEL__";
inline constexpr std::string_view kChannelFetchCommand = "plugin:__BRIDGE_CHANNEL__|fetch";
static_assert(kChannelFetchCommand.substr(7, kChannelGroup.size()) == kChannelGroup);

// The start of the script that settles a page callback: the callback id, a
// comma and the value follow, then ")".
inline constexpr std::string_view kRunCallback = "window.__BRIDGE_INTERNALS__.runCallback(";

// A JSON text as a script expression: JSON.parse('<the text with every
// backslash and single quote escaped>').
std::string jsonParseExpression(std::string_view jsonText);

// A value as a script expression: the JSON string literal of `value` in
// `jsonParseExpression`.
std::string scriptExpression(std::string_view value);

// Fills the sender template's four placeholders, in order.
// `osName` is the platform's (`PlatformTraits::osName`).
Result<std::string> prepareBridgeScript(std::string_view senderTemplate, const InvokeKey& key, std::string_view osName);

// What the injected scripts depend on.
struct PageScriptSettings {
    platform::PlatformTraits platform;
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
