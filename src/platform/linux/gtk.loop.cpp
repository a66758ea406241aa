// GTK 3 + WebKitGTK 4.1: the event loop, the main-thread hand-offs and the
// window system that the core sees.
//
// Threading: the loop runs on the main thread. `queueOnMainThread`,
// `runOnMainThreadOrQueue` and `exitEventLoop` may be called from any thread.
#include <atomic>
#include <cstdlib>

#include "platform/linux/gtk.backend.h"
#include "platform/linux/gtk.utils.h"

namespace solvane::platform {
namespace gtk {
namespace {

struct Task {
    std::function<void()> fn;
};

gboolean runTask(gpointer data) {
    static_cast<Task*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) {
    delete static_cast<Task*>(data);
}

}  // namespace

void queueOnMainThread(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new Task{std::move(task)}, freeTask);
}

void queueOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runTask, new Task{std::move(task)},
                       freeTask);
}

void runOnMainThreadOrQueue(std::function<void()> task) {
    // Only the thread that runs the loop runs a task at once. Anything else
    // is queued, which after the loop has ended means never: a worker that
    // finishes during shutdown never touches the toolkit itself.
    if (g_main_context_is_owner(g_main_context_default())) {
        task();
        return;
    }
    queueOnMainThread(std::move(task));
}

}  // namespace gtk

namespace {

class GtkWindowSystem final : public WindowSystem {
public:
    GtkWindowSystem() : loop_(g_main_loop_new(nullptr, FALSE)) {}

    int runEventLoop(std::function<void()> onReady) override {
        queueOnMainThread(std::move(onReady));
        g_main_loop_run(loop_.get());
        return exitCode_.load();
    }
    void queueOnMainThread(std::function<void()> task) override { gtk::queueOnMainThread(std::move(task)); }
    void queueOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
        gtk::queueOnMainThreadAfter(delay, std::move(task));
    }
    void exitEventLoop(int code) override {
        exitCode_.store(code);
        exitRequested_.store(true);
        g_main_loop_quit(loop_.get());
    }
    bool exitRequested() const override { return exitRequested_.load(); }

    bool isWebViewRuntimeAvailable() override { return webkit_get_major_version() >= 2; }

    // The error stream is where a Linux program's start-up failure is read.
    void showFatalError(std::string_view) override {}

    void showMissingRuntimeDialog() override {
        if (!gtk_init_check(nullptr, nullptr)) return;
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, nullptr);
        gtk_window_set_title(GTK_WINDOW(dialog), "Error");
        gtk_message_dialog_set_markup(
            GTK_MESSAGE_DIALOG(dialog),
            "Could not find the web view runtime (WebKitGTK 4.1).\n\nMake sure it is installed.\n");
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

    Result<std::filesystem::path> localDataFolder() override {
        const char* dir = g_get_user_data_dir();
        if (!dir || !*dir) return fail("the user data folder is unknown");
        return std::filesystem::path(dir);
    }

    std::string ipcScript() const override {
        return "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: (s) => "
               "window.webkit.messageHandlers.ipc.postMessage(s) }) })";
    }
    PlatformTraits traits() const override { return kLinuxTraits; }

    Result<std::shared_ptr<NativeWindow>> createWindow(const WindowOptions& options,
                                                       std::span<const std::uint8_t> iconRgba) override {
        // Closing the main window ends the application.
        return gtk::createGtkWindow(options, iconRgba, [this] { exitEventLoop(0); });
    }

    Result<std::shared_ptr<NativeWebview>> createWebview(const std::shared_ptr<NativeWindow>& window,
                                                         WebviewOptions options) override {
        auto* native = dynamic_cast<gtk::GtkNativeWindow*>(window.get());
        if (!native) return fail("no window for the web view");
        return gtk::createWebKitWebview(*native, std::move(options), [this] { exitEventLoop(0); });
    }

    std::vector<MonitorInfo> monitors() override { return gtk::allMonitors(); }
    std::optional<MonitorInfo> primaryMonitor() override { return gtk::primaryMonitor(); }

private:
    gtk::OwnedRef<GMainLoop, g_main_loop_unref> loop_;  // run and quit are thread-safe in GLib
    std::atomic<int> exitCode_{0};                      // written by exitEventLoop from any thread
    std::atomic<bool> exitRequested_{false};            // set by exitEventLoop from any thread
};

}  // namespace

std::unique_ptr<WindowSystem> createWindowSystem() {
    return std::make_unique<GtkWindowSystem>();
}

}  // namespace solvane::platform
