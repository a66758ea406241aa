// The window and web-view half of the platform layer. The event loop and
// every window or web-view operation belong to the main thread; only
// `runOnMainThread` and `exitEventLoop` may be called from other threads.
#pragma once

#include <functional>
#include <memory>

#include "shell/result.h"

namespace solvane::platform {

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Runs the event loop on the calling (main) thread. `onReady` runs once
    // when the loop has started. Returns the code given to `exitEventLoop`.
    virtual int runEventLoop(std::function<void()> onReady) = 0;
    // Queues `task` to run on the main thread. Thread-safe.
    virtual void runOnMainThread(std::function<void()> task) = 0;
    // Ends the event loop; `runEventLoop` returns `code`. Thread-safe.
    virtual void exitEventLoop(int code) = 0;
};

// The backend linked into this executable.
std::unique_ptr<WindowSystem> createWindowSystem();

}  // namespace solvane::platform
