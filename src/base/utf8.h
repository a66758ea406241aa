// UTF-8 text from untrusted bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvane {

// Reads `bytes` as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8Lossy(std::string_view bytes);

// The code points of valid UTF-8; nothing for anything else.
std::optional<std::u32string> decodeUtf8(std::string_view bytes);

// A letter or a digit of any script.
bool isUnicodeAlphanumeric(char32_t c);

}  // namespace solvane
