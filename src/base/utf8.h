// UTF-8 text from untrusted bytes.
#pragma once

#include <string>
#include <string_view>

namespace solvane {

// Reads `bytes` as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8Lossy(std::string_view bytes);

}  // namespace solvane
