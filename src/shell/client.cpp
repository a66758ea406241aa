#include "shell/client.h"

#include <memory>

#include "content/asset_bundle.h"
#include "platform/os.h"
#include "platform/window_system.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "shell/task_runtime.h"

namespace solvane {

void runClient(int argc, char** argv, ClientExtras extras) {
    platform::setProcessArguments(argc, argv);
    platform::os().setThreadDescription("main");
    // These live until the process ends and are never destroyed: exiting must
    // not wait for a worker that is still downloading, nor pull the shell
    // from under one.
    static platform::WindowSystem* windows = platform::createWindowSystem().release();
    static TaskRuntime* runtime = new TaskRuntime;
    static Shell* shell = nullptr;  // made on the main thread when the loop is ready
    const std::string osName = windows->osName();
    run(StartupParts{
        .windows = *windows,
        .createContext = [adjust = extras.adjustContext](const AssetProviderInput& input) {
            AppContext context = createAppContext(input);
            if (adjust) adjust(context);
            return context;
        },
        .assets = {.bundle = &compiledAssetBundle(), .globalCspHashes = {}, .pageCspHashes = {}},
        .createWindows = [addGroups = extras.addGroups](Application& app) -> Result<void> {
            shell = new Shell(app, *windows, *runtime);
            if (addGroups) addGroups(*shell, shell->bridge());
            return shell->createWindows();
        },
        .osName = osName,
    });
}

}  // namespace solvane
