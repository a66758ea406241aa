// The bytes of the end-to-end client's large entry, made the same way by the
// local-content benchmark's bare web view: 64 MiB of six-bit values from a
// fixed generator (Brotli shrinks them by a quarter), starting "MZ".
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<std::uint8_t> largeEntryBytes() {
    std::vector<std::uint8_t> out(64u << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::uint8_t>((x >> 24) & 0x3F);
    }
    out[0] = 'M', out[1] = 'Z';
    return out;
}
