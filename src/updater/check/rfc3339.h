// RFC 3339 date-times: parsing with the parser's descriptions, and writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace solvane {

struct DateTime {
    std::int64_t unixSeconds = 0;  // UTC
    std::uint32_t nanoseconds = 0;
    std::int32_t offsetSeconds = 0;  // the offset the text was written with
};

Result<DateTime> parseRfc3339(std::string_view text);
// "2026-08-24T23:43:48.139Z": UTC, fractional seconds without trailing zeros.
Result<std::string> formatRfc3339(const DateTime& time);

}  // namespace solvane
