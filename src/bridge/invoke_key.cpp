/*
 * Turns random bytes into a printable key and checks presented text against it. The generator
 * draws 16 bytes, encodes each 4 as 5 characters, and builds the key object from the resulting 20,
 * the exact length its constructor accepts.
 */
#include "bridge/invoke_key.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/os.h"

namespace solvane {

namespace {
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85Encode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) throw std::invalid_argument("z85 input length must be a multiple of 4");
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // The first byte is the most significant. Bytes 0, 0, 0, 86 give 86, which is 1 * 85 + 1
        // and encodes as "00011".
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
        char group[5];
        // Remainders yield the lowest digit first, so the group fills from its end. Five digits
        // suffice because 85^5 exceeds 2^32.
        for (int d = 4; d >= 0; --d) {
            group[d] = kZ85Alphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

InvokeKey::InvokeKey(std::string_view text) {
    if (text.size() != kLength) throw std::invalid_argument("invoke key must be 20 characters");
    std::copy(text.begin(), text.end(), chars_.begin());
}

InvokeKey::~InvokeKey() {
    // Writing through volatile keeps the compiler from dropping these stores as dead.
    volatile char* p = chars_.data();
    for (std::size_t i = 0; i < chars_.size(); ++i) p[i] = 0;
}

bool InvokeKey::matches(std::string_view presented) const {
    if (presented.size() != kLength) return false;
    unsigned char diff = 0;
    // Differences gather without an early exit, so timing does not tell where the first mismatch
    // is.
    for (std::size_t i = 0; i < kLength; ++i) diff = static_cast<unsigned char>(diff | (chars_[i] ^ presented[i]));
    return diff == 0;
}

InvokeKey generateInvokeKey() {
    std::array<std::uint8_t, 16> bytes{};
    platform::os().randomBytes(bytes);
    std::string text = z85Encode(bytes);
    InvokeKey key(text);
    std::fill(text.begin(), text.end(), '\0');
    std::fill(bytes.begin(), bytes.end(), 0);
    return key;
}

}  // namespace solvane
