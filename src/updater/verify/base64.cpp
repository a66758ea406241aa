/*
 * Decodes in two passes over the text: the first settles symbols, length and padding, so the
 * second can pack six-bit values into bytes without meeting a bad symbol, and only the spare bits
 * at the end are left to check.
 */
#include "updater/verify/base64.h"

#include <string>

namespace solvane {
namespace {

int symbolValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error invalidSymbol(unsigned char c, std::size_t offset, bool last = false) {
    return fail(std::string(last ? "Invalid last symbol " : "Invalid symbol ") + std::to_string(c) + ", offset " +
                std::to_string(offset) + ".");
}

}  // namespace

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    // Symbols first, then padding: a "=" may only stand in the last two places.
    std::size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    const std::size_t padding = text.size() - symbols;
    for (std::size_t i = 0; i < symbols; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (symbolValue(c) < 0) return invalidSymbol(c, i);
    }
    // One symbol beyond a group of four carries six bits, less than a byte, so no text can end
    // that way.
    if (symbols % 4 == 1) return fail("Invalid input length: " + std::to_string(text.size()));
    // Two symbols beyond a group need two "=", three need one.
    const std::size_t expectedPadding = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
    if (padding != expectedPadding) return fail("Invalid padding");

    std::vector<std::uint8_t> out;
    out.reserve(symbols * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        buffer = (buffer << 6) | static_cast<std::uint32_t>(symbolValue(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            // Drops the bits already written. In "TWE=", 19 and 22 make 1238; 1238 >> 4 = 77 goes
            // out and 6 stays for the next symbol.
            buffer &= (1u << bits) - 1;
        }
    }
    // The bits left over in the last symbol must be zero.
    if (bits > 0 && buffer != 0) return invalidSymbol(static_cast<unsigned char>(text[symbols - 1]), symbols - 1, true);
    return out;
}

}  // namespace solvane
