// The GLib main loop as the application's event loop. GTK windows created on
// the main thread are served by the same default main context.
#include <glib.h>

#include <atomic>

#include "platform/window_system.h"

namespace solvane::platform {
namespace {

struct Task {
    std::function<void()> fn;
};

gboolean runTask(gpointer data) {
    auto* task = static_cast<Task*>(data);
    task->fn();
    return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) { delete static_cast<Task*>(data); }

class GtkWindowSystem final : public WindowSystem {
public:
    GtkWindowSystem() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~GtkWindowSystem() override { g_main_loop_unref(loop_); }

    int runEventLoop(std::function<void()> onReady) override {
        runOnMainThread(std::move(onReady));
        g_main_loop_run(loop_);
        return exitCode_.load();
    }

    void runOnMainThread(std::function<void()> task) override {
        g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new Task{std::move(task)}, freeTask);
    }

    void exitEventLoop(int code) override {
        exitCode_.store(code);
        g_main_loop_quit(loop_);
    }

private:
    GMainLoop* loop_;             // owned; run and quit are thread-safe in GLib
    std::atomic<int> exitCode_{0};  // written by exitEventLoop from any thread
};

}  // namespace

std::unique_ptr<WindowSystem> createWindowSystem() { return std::make_unique<GtkWindowSystem>(); }

}  // namespace solvane::platform
