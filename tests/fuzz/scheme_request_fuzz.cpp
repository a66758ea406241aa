// libFuzzer target: custom-scheme requests through the whole host path
// (parsing, dispatch, permission check, routing, reply).
#include <fuzzer/FuzzedDataProvider.h>

#include "../bridge_fixture.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* kNames[] = {"Content-Type", "Bridge-Invoke-Key", "Origin", "Bridge-Callback",
                                   "Bridge-Error", "Bridge-Channel-Id", "X-Other"};
    HttpRequest request;
    request.method = in.ConsumeBool() ? "POST" : in.ConsumeRandomLengthString(8);
    request.url = "http://ipc.localhost/" + in.ConsumeRandomLengthString(64);
    const int headers = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < headers; ++i) {
        std::string name =
            in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<std::size_t>(0, 6)] : in.ConsumeRandomLengthString(16);
        std::string value =
            name == "Bridge-Invoke-Key" && in.ConsumeBool() ? testing::kTestKey : in.ConsumeRandomLengthString(48);
        request.headers.push_back({std::move(name), std::move(value)});
    }
    const auto body = in.ConsumeRemainingBytes<std::uint8_t>();
    request.body = body;
    auto& f = testing::sharedBridgeFixture();
    int replies = 0;
    f.bridge->handleSchemeRequest(f.webview, request, [&](HttpResponse r) {
        ++replies;
        // Every reply carries the access-control headers; a dropped request has none to read.
        if (r.status != HttpResponse::kNoReply && !r.header("Access-Control-Allow-Origin")) __builtin_trap();
    });
    if (replies > 1) __builtin_trap();
    // Keep allocations balanced per run, or the fuzzer suspects leaks.
    f.diagnostics = {};
    f.webview->clear();
    return 0;
}
