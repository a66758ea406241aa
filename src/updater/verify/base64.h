// Strict standard Base64 (RFC 4648 alphabet, canonical "=" padding), with the
// decoder's own texts: "Invalid symbol <byte>, offset <offset>.",
// "Invalid input length: <length>", "Invalid last symbol <byte>, offset
// <offset>.", "Invalid padding".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace solvane {

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace solvane
