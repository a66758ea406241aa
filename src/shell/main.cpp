// Process entry.
#include "content/asset_bundle.h"
#include "platform/os.h"
#include "platform/window_system.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    using namespace solvane;
    platform::setProcessArguments(argc, argv);
    platform::os().setThreadDescription("main");
    auto windows = platform::createWindowSystem();
    run(StartupParts{
        .windows = *windows,
        .createContext = createAppContext,
        .assets = {.bundle = &compiledAssetBundle(), .globalCspHashes = {}, .pageCspHashes = {}},
        .createWindows = [](Application&) -> Result<void> { return {}; },
        .osName = "linux",
    });
}
