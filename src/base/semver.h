// Semantic versions (major.minor.patch[-pre][+build]) with the ordering the
// updater decides by: numbers, then pre-release precedence, then build
// metadata (none lowest; numeric identifiers by value, then by digit count,
// below alphanumeric ones; a prefix ranks lower).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace solvane {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build identifiers

    static Result<SemVer> parse(std::string_view text);
    std::string toString() const;

    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace solvane
