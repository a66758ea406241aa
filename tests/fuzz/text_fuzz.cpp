// libFuzzer target: RFC 3339 dates, semantic versions, event names and JSON
// depth, with the round trips that must hold; the one-pass JSON check never
// accepts what the reader refuses, and its members read as the reader reads
// them.
#include "base/json.h"
#include "base/json_scan.h"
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
    auto read = parseJson(text);
    std::vector<JsonMember> members;
    if (scanJson(text, &members)) {
        if (!read) __builtin_trap();
        if (auto object = JsonObjectText::read(std::string(text))) {
            for (const auto& [key, value] : read->items()) {
                auto member = object->member(key);
                if (!member) __builtin_trap();
                auto again = parseJson(*member);
                if (!again || *again != value) __builtin_trap();
            }
        }
    }
    return 0;
}
