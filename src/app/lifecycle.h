// How the process runs and ends: the event loop, the exit request to it,
// the end-of-run clean-up, the restart into a new instance, and the
// immediate end that an installation needs.
//
// Threading: every member may be called from any thread. The flags are
// atomics; the application is attached once, before the event loop starts.
#pragma once

#include <atomic>
#include <memory>

#include "app/application.h"
#include "commands/groups.h"
#include "platform/window_system.h"

namespace solvane {

class ProcessLifecycle final : public ProcessControl {
public:
    explicit ProcessLifecycle(platform::WindowSystem& windows) : windows_(windows) {}

    void attach(Application& app) { app_.store(&app); }
    void loopStarted() { running_.store(true); }
    // After the loop has ended: the clean-up, the restart when one was asked
    // for (then the code is 0, or 1 with a line on standard error when the new
    // instance could not be started), and the end of the process.
    [[noreturn]] void finish(int code);

    std::vector<std::string> startupArguments() const override;
    bool requestExit(int code) override;
    void restartOnExit() override { restart_.store(true); }
    // The application's clean-up, and the files of downloads still arriving.
    void cleanupBeforeExit() override;
    [[noreturn]] void exitNow(int code) override { finish(code); }
    [[noreturn]] void terminate(int code) override;
    void showWindows(bool shown) override;

private:
    platform::WindowSystem& windows_;
    std::atomic<Application*> app_{nullptr};
    std::atomic<bool> running_{false};  // the event loop runs and takes exit requests
    std::atomic<bool> restart_{false};  // set only by a restart request
};

// Runs the event loop; on its ready event creates the configured windows
// (`createWindows`). When the loop ends, `lifecycle` ends the process with
// the loop's exit code (or restarts it).
[[noreturn]] void runEventLoop(std::unique_ptr<Application> app, platform::WindowSystem& windows,
                               WindowFactory createWindows, ProcessLifecycle& lifecycle);

}  // namespace solvane
