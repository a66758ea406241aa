// libFuzzer target: URLs, URL patterns, label globs and percent-decoding.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/url.h"
#include "bridge/permissions.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string pattern = in.ConsumeRandomLengthString(256);
    const std::string text = in.ConsumeRemainingBytesAsString();
    (void)percentDecode(text);
    (void)globMatch(pattern, text);
    auto url = Url::parse(text);
    if (url) {
        // A serialised URL reads back as itself.
        auto again = Url::parse(url->toString());
        if (!again || again->toString() != url->toString()) __builtin_trap();
    }
    if (auto compiled = UrlPattern::compile(pattern); compiled && url) (void)compiled->matches(*url);
    return 0;
}
