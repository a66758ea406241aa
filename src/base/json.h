// JSON values of the bridge and the configuration (member order kept), and
// the texts for values of the wrong kind.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace solvane {

using Json = nlohmann::ordered_json;

// "string \"3\"", "integer `5`", "map", ...: how a value is named in errors.
std::string describeJsonValue(const Json& value);
// "invalid type: <value>, expected <expected>"
Error jsonInvalidType(const Json& value, std::string_view expected);

// Reads a JSON value as T with those texts: i32/u32/u64/bool/string.
template <typename T>
Result<T> jsonAs(const Json& value);

// Serialises; text that is not valid UTF-8 is written with U+FFFD in place
// of the bad bytes instead of failing.
inline std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How deeply arrays and objects may nest in any JSON the client reads (a page's
// invocation, a manifest): deeper input would exhaust a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Fails with "recursion limit exceeded at line L column C" when arrays and
// objects nest deeper than kMaxJsonDepth; reads the text once, without
// recursion.
Result<void> checkJsonDepth(std::string_view text);

// Parses text; failures carry the reader's message, which names line and
// column. Deep nesting fails as `checkJsonDepth` says.
Result<Json> parseJson(std::string_view text);

}  // namespace solvane
