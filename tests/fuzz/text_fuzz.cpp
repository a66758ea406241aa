// libFuzzer target: RFC 3339 dates, semantic versions, event names and JSON
// depth, with the round trips that must hold.
#include "base/json.h"
#include "base/semver.h"
#include "bridge/events.h"
#include "updater/check/rfc3339.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto date = parseRfc3339(text)) {
        if (auto written = formatRfc3339(*date)) {
            auto again = parseRfc3339(*written);
            if (!again || again->unixSeconds != date->unixSeconds || again->nanoseconds != date->nanoseconds)
                __builtin_trap();
        }
    }
    if (auto version = SemVer::parse(text)) {
        auto again = SemVer::parse(version->toString());
        if (!again || *again != *version) __builtin_trap();
    }
    (void)checkEventName(text);
    (void)parseJson(text);
    return 0;
}
