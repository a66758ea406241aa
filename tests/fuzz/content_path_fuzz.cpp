// libFuzzer target: local content request addresses against the bundle.
#include "base/task_runtime.h"
#include "content/asset_bundle.h"
#include "content/local_content.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TaskRuntime runtime(1);
    static const LocalContentHandler handler(compiledAssetBundle(), "https://solvane.tavik.fr", runtime);
    const std::string url = "appcontent://localhost/" + std::string(reinterpret_cast<const char*>(data), size);
    const HttpResponse reply = handler.answer(url);
    if (reply.status != 200 && reply.status != 500) __builtin_trap();  // there is no other answer
    if (!reply.header("Access-Control-Allow-Origin")) __builtin_trap();
    return 0;
}
