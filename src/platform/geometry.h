// Sizes and positions in physical (device) pixels.
#pragma once

#include <cstdint>

namespace solvane::platform {

struct PhysicalSize {
    std::int64_t width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
    std::int64_t x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

}  // namespace solvane::platform
