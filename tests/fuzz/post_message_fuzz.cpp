// libFuzzer target: posted invocation texts through parsing and dispatch.
#include "../bridge_fixture.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& f = testing::sharedBridgeFixture();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parsePostMessage(text);
    f.bridge->handlePostMessage(f.webview, "https://solvane.tavik.fr/home", text);
    // Keep allocations balanced per run, or the fuzzer suspects leaks.
    f.diagnostics = {};
    f.webview->clear();
    return 0;
}
