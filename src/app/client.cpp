#include "app/client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "app/shell.h"
#include "app/startup.h"
#include "base/build_values.h"
#include "base/task_runtime.h"
#include "content/asset_bundle.h"
#include "platform/os.h"
#include "platform/window_system.h"
#include "updater/download/package_file.h"
#include "updater/install/self_replace.h"

namespace solvane {

namespace {

// A start after an update that did not work: the kept previous version is put
// back and started instead (nothing returns then); a start of the version put
// back learns which update was undone, for the page.
std::optional<UndoneUpdate> guardThisStart() {
    auto& os = platform::os();
    auto exe = os.currentExe();
    if (!exe) return std::nullopt;
    if (guardStart(*exe, buildValues().version)) {
        auto started = os.startProcess(*exe, os.args());
        if (!started) std::fprintf(stderr, "failed to start the version put back: %s\n", started.error().c_str());
        std::fflush(nullptr);
        std::_Exit(started ? 0 : 1);
    }
    return takeUndoneUpdate(*exe);
}

// The main loop's beat, from the first page on, for as long as the start
// is watched (self_replace.h).
void tickHealthFromTheMainLoop(platform::WindowSystem& windows) {
    windows.queueOnMainThreadAfter(updateHeartbeatPeriod(), [&windows] {
        if (healthTick()) tickHealthFromTheMainLoop(windows);
    });
}

}  // namespace

void runClient(int argc, char** argv, ClientExtras extras) {
    platform::setProcessArguments(argc, argv);
    // A new version tried by its predecessor says when it runs; any other
    // start may be one of a new version still on probation.
    const std::optional<UndoneUpdate> undone = joinUpdateTrial() ? std::nullopt : guardThisStart();
    platform::os().setThreadDescription("main");
    // These live until the process ends and are never destroyed: exiting must
    // not wait for a worker that is still downloading, nor pull the shell
    // from under one.
    static platform::WindowSystem* windows = platform::createWindowSystem().release();
    // Workers for the processors this process may use (its affinity), at least two.
    static TaskRuntime* runtime =
        new TaskRuntime(std::max(2u, platform::os().usableProcessors()),
                        [](std::string_view name) { platform::os().setThreadDescription(name); });
    static Shell* shell = nullptr;  // made on the main thread when the loop is ready
    run(StartupParts{
        .windows = *windows,
        .createContext =
            [adjust = extras.adjustContext](const AssetBundle* bundle) {
                AppContext context = createAppContext(bundle);
                if (adjust) adjust(context);
                return context;
            },
        .assets = &compiledAssetBundle(),
        .createWindows = [extraGroups = extras.extraGroups, undone](Application& app) -> Result<void> {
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
            if (undone) {
                const std::string version(buildValues().version);
                shell->retainEvent(std::string(kUpdateUndoneEvent),
                                   Json{{"version", undone->version},
                                        {"restoredVersion", version},
                                        {"message", "the update to " + undone->version +
                                                        " was undone: it did not run well at two starts in a row "
                                                        "(it ended, froze or stopped on its own before it had run "
                                                        "for a while); " +
                                                        version + " runs again"}});
            }
            // A new version on trial, or on probation, shows that it runs
            // once a page has loaded, and then that its main loop answers.
            shell->onPageLoaded([] {
                static bool watched = false;  // (main thread)
                firstPageLoaded();
                if (!std::exchange(watched, true)) tickHealthFromTheMainLoop(*windows);
            });
            return shell->createWindows();
        },
        .platform = windows->traits(),
    });
}

}  // namespace solvane
