// Process entry.
#include <memory>

#include "content/asset_bundle.h"
#include "platform/os.h"
#include "platform/window_system.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "shell/task_runtime.h"

int main(int argc, char** argv) {
    using namespace solvane;
    platform::setProcessArguments(argc, argv);
    platform::os().setThreadDescription("main");
    auto windows = platform::createWindowSystem();
    static TaskRuntime runtime;            // lives until the process ends
    static std::unique_ptr<Shell> shell;   // made on the main thread when the loop is ready
    const std::string osName = windows->osName();
    run(StartupParts{
        .windows = *windows,
        .createContext = createAppContext,
        .assets = {.bundle = &compiledAssetBundle(), .globalCspHashes = {}, .pageCspHashes = {}},
        .createWindows = [&windows](Application& app) -> Result<void> {
            shell = std::make_unique<Shell>(app, *windows, runtime);
            return shell->createWindows();
        },
        .osName = osName,
    });
}
