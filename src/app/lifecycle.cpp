#include "app/lifecycle.h"

#include <cstdio>
#include <cstdlib>

#include "platform/os.h"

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
}

void ProcessLifecycle::finish(int code) {
    running_.store(false);
    cleanupBeforeExit();
    if (restart_.load()) {
        // A failed start is not reported: this process ends with 0 all the same.
        auto& os = platform::os();
        if (auto exe = os.currentExe()) (void)os.startProcess(*exe, os.args());
        code = 0;
    }
    std::fflush(nullptr);
    std::exit(code);
}

void ProcessLifecycle::terminate(int code) {
    // Other threads may be inside the toolkit: no exit handlers run.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace solvane
