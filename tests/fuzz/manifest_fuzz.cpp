// libFuzzer target: release manifests as an update server may send them.
#include "updater/check/update_check.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json document;
    auto manifest = decodeManifest({reinterpret_cast<const char*>(data), size}, &document);
    if (manifest && !manifest->platforms && !manifest->single) __builtin_trap();  // one of the two forms
    return 0;
}
