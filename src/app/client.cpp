#include "app/client.h"

#include <memory>

#include "app/shell.h"
#include "app/startup.h"
#include "base/task_runtime.h"
#include "content/asset_bundle.h"
#include "platform/os.h"
#include "platform/window_system.h"
#include "updater/package_file.h"
#include "updater/self_replace.h"

namespace solvane {

void runClient(int argc, char** argv, ClientExtras extras) {
    platform::setProcessArguments(argc, argv);
    joinUpdateTrial();  // a new version tried by its predecessor: it says when it runs
    platform::os().setThreadDescription("main");
    // These live until the process ends and are never destroyed: exiting must
    // not wait for a worker that is still downloading, nor pull the shell
    // from under one.
    static platform::WindowSystem* windows = platform::createWindowSystem().release();
    static TaskRuntime* runtime =
        new TaskRuntime(0, [](std::string_view name) { platform::os().setThreadDescription(name); });
    static Shell* shell = nullptr;  // made on the main thread when the loop is ready
    run(StartupParts{
        .windows = *windows,
        .createContext =
            [adjust = extras.adjustContext](const AssetProviderInput& input) {
                AppContext context = createAppContext(input);
                if (adjust) adjust(context);
                return context;
            },
        .assets = {.bundle = &compiledAssetBundle(), .globalCspHashes = {}, .pageCspHashes = {}},
        .createWindows = [extraGroups = extras.extraGroups](Application& app) -> Result<void> {
            shell =
                TRY(Shell::create(app, *windows, *runtime, extraGroups ? extraGroups() : std::vector<CommandGroup>{}))
                    .release();
            // What a killed run left (downloads in the temporary folder, a new
            // version staged beside the executable) goes, off the main thread;
            // what another running instance holds stays.
            runtime->spawn([app = app.config().productName] {
                sweepLeftDownloads(platform::os().tempDir(), app);
                if (auto exe = platform::os().currentExe()) sweepLeftStagedCopies(*exe);
            });
            // A new version on trial has shown that it runs once a page has loaded.
            shell->onPageLoaded(reportUpdateRunning);
            return shell->createWindows();
        },
        .platform = windows->traits(),
    });
}

}  // namespace solvane
