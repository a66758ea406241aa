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

// UTF-16 (the system's wide text on Windows) as UTF-8, each unpaired
// surrogate replaced with U+FFFD.
std::string utf16Lossy(std::u16string_view units);

// UTF-8 as UTF-16; invalid sequences become U+FFFD.
std::u16string toUtf16(std::string_view bytes);

// Bytes as UTF-16 unit for unit: UTF-8 where they are, each byte of an
// invalid sequence as the lone surrogate U+DC00 + byte, so that the bytes can
// be had back exactly (a Linux file name that is not UTF-8).
std::u16string toUtf16Escaped(std::string_view bytes);

// UTF-16 as generalised UTF-8, where an unpaired surrogate keeps its own
// three-byte form, and back: `toUtf16Exact(utf16Exact(u)) == u` for any
// units (a Windows file name that is not valid UTF-16 passes through
// unchanged). Valid UTF-8 reads as with `toUtf16`.
std::string utf16Exact(std::u16string_view units);
std::u16string toUtf16Exact(std::string_view bytes);

// A letter or a digit of any script.
bool isUnicodeAlphanumeric(char32_t c);

}  // namespace solvane
