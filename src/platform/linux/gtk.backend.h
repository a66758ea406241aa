// What the parts of the GTK + WebKitGTK backend share: the main-thread
// hand-offs (gtk.loop.cpp), the window (gtk.window.cpp), the web view
// (webkit.webview.cpp) and scheme serving (webkit.scheme.cpp).
//
// Threading: every GTK and WebKit call happens on the main thread. Other
// threads reach it only through the two hand-offs below.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include "platform/window_system.h"

namespace solvane::platform::gtk {

// Queues `task` for the main loop; it never runs at once. Thread-safe.
void queueOnMainThread(std::function<void()> task);
// Queues `task` for the main loop once `delay` has passed. Thread-safe.
void queueOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> task);
// Runs `task` at once when the caller owns the main context (the main thread
// inside the loop), else queues it like `queueOnMainThread`; after the loop
// has ended a queued task never runs. Thread-safe.
void runOnMainThreadOrQueue(std::function<void()> task);

// ---- gtk.window.cpp
class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(GtkWidget* window, WindowOptions options) : window_(window), options_(std::move(options)) {}
    GtkWindow* gtk() const { return GTK_WINDOW(window_); }
    GtkWidget* widget() const { return window_; }

    const std::string& label() const override { return options_.label; }
    const WindowOptions& options() const override { return options_; }
    PhysicalSize innerSize() const override;
    PhysicalSize outerSize() const override;
    PhysicalPosition innerPosition() const override;
    PhysicalPosition outerPosition() const override;
    double scaleFactor() const override { return static_cast<double>(scale()); }
    std::string title() const override;
    bool isMaximized() const override { return gtk_window_is_maximized(gtk()); }
    bool isMinimized() const override { return stateHas(GDK_WINDOW_STATE_ICONIFIED); }
    bool isFullscreen() const override { return stateHas(GDK_WINDOW_STATE_FULLSCREEN); }
    bool isFocused() const override { return gtk_window_has_toplevel_focus(gtk()); }
    bool isVisible() const override { return gtk_widget_get_visible(window_); }
    bool isDecorated() const override { return gtk_window_get_decorated(gtk()); }
    bool isResizable() const override { return gtk_window_get_resizable(gtk()); }
    bool isAlwaysOnTop() const override { return stateHas(GDK_WINDOW_STATE_ABOVE); }
    std::string theme() const override;
    std::optional<MonitorInfo> currentMonitor() const override;
    void toggleMaximize() override;
    void setVisible(bool visible) override { gtk_widget_set_visible(window_, visible); }
    PhysicalPosition cursorPosition() const override;

private:
    std::int64_t scale() const { return gtk_widget_get_scale_factor(window_); }
    bool stateHas(GdkWindowState flag) const;

    GtkWidget* window_;  // owned by GTK; lives until the process ends
    WindowOptions options_;
};

// Makes and shows the window; `onDestroy` runs when it is destroyed.
Result<std::shared_ptr<NativeWindow>> createGtkWindow(const WindowOptions& options,
                                                      std::span<const std::uint8_t> iconRgba,
                                                      std::function<void()> onDestroy);
std::vector<MonitorInfo> allMonitors();
std::optional<MonitorInfo> primaryMonitor();

// ---- webkit.scheme.cpp
// What the body guard knows of one web view's current document: how many
// body reads faulted in it (see webkit.scheme.cpp). Reset when a new document
// is committed.
struct BodyGuardState {
    static constexpr int kMaxFaults = 64;
    std::atomic<int> faults{0};
};

// Serves a scheme in `context` with its handler; the handler learns the web
// view through `webview` (weak: the context may outlive it).
void registerScheme(WebKitWebContext* context, SchemeRegistration scheme, std::weak_ptr<Webview> webview,
                    std::shared_ptr<BodyGuardState> guard);

// ---- webkit.drops.cpp
// Takes drags from other applications away from the web view: drags of files
// are told to `onEvent` (may be empty), the others refused.
void takeDrops(WebKitWebView* view, std::function<void(ShellEvent)> onEvent);

// ---- webkit.webview.cpp
// Makes the web view inside `window` and loads its first page. `endLoop`
// ends the application when an automated web view is closed.
Result<std::shared_ptr<NativeWebview>> createWebKitWebview(GtkNativeWindow& window, WebviewOptions options,
                                                           std::function<void()> endLoop);

}  // namespace solvane::platform::gtk
