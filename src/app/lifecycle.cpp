#include "app/lifecycle.h"

#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "updater/download/package_file.h"
#include "updater/install/self_replace.h"

namespace solvane {

std::vector<std::string> ProcessLifecycle::startupArguments() const {
    return platform::os().args();
}

bool ProcessLifecycle::requestExit(int code) {
    if (!running_.load()) return false;
    windows_.exitEventLoop(code);
    return true;
}

void ProcessLifecycle::cleanupBeforeExit() {
    if (Application* app = app_.load()) app->cleanupBeforeExit();
    abandonDownloads();  // those still arriving: their files go too, and no new one starts
}

void ProcessLifecycle::finish(int code) {
    running_.store(false);
    cleanupBeforeExit();
    if (restart_.load()) {
        auto& os = platform::os();
        auto exe = os.currentExe();
        auto started = exe ? os.startProcess(*exe, os.args()) : Result<void>(exe.takeError());
        if (started) {
            code = 0;
        } else {
            // Nothing replaces this process: say so, and do not end as if it had worked.
            std::fprintf(stderr, "failed to restart the application: %s\n", started.error().c_str());
            code = 1;
        }
    }
    std::fflush(nullptr);
    std::exit(code);
}

void ProcessLifecycle::showWindows(bool shown) {
    windows_.queueOnMainThread([this, shown] {
        Application* app = app_.load();
        const WindowDirectory* directory = app ? app->windows() : nullptr;
        if (!directory) return;
        for (const auto& label : directory->windowLabels())
            if (auto window = directory->window(label)) window->setVisible(shown);
    });
}

void runEventLoop(std::unique_ptr<Application> app, platform::WindowSystem& windows, WindowFactory createWindows,
                  ProcessLifecycle& lifecycle) {
    Application& application = *app;
    lifecycle.attach(application);
    const int code = windows.runEventLoop([&] {
        lifecycle.loopStarted();
        // A window closed while the web view was being made ends the run as
        // asked, with no error box.
        if (auto r = createWindows(application); !r && !windows.exitRequested())
            fatal("Failed to setup app: " + r.error());
    });
    // The loop ends only when asked to (the last window closed, the page's
    // exit or restart): a start on probation that got here has run well.
    endAskedFor();
    lifecycle.finish(code);
}

void ProcessLifecycle::terminate(int code) {
    // Other threads may be inside the toolkit: no exit handlers run.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace solvane
