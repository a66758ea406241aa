// The scripts injected into every page, embedded at build time from
// src/bridge/scripts/.
#pragma once

#include <string>
#include <string_view>

#include "shell/result.h"

namespace solvane {

class InvokeKey;

namespace scripts {
std::string_view senderTemplate();
std::string_view processIpcMessageFn();
}  // namespace scripts

inline constexpr std::string_view kChannelFetchCommand = "plugin:__BRIDGE_CHANNEL__|fetch";

// A value as a script expression: JSON.parse('<JSON string literal with every
// backslash and single quote escaped>').
std::string scriptExpression(std::string_view value);

// Fills the sender template's four placeholders, in order.
// `osName` is the platform's: "windows" on Windows, "linux" here.
Result<std::string> prepareBridgeScript(std::string_view senderTemplate, const InvokeKey& key,
                                        std::string_view osName);

}  // namespace solvane
