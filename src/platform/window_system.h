// The window and web-view half of the platform layer.
//
// Threading: the event loop and every window or web-view operation belong to
// the main thread. From other threads only `WindowSystem::queueOnMainThread`,
// `WindowSystem::exitEventLoop`, and a web view's `label`, `windowLabel` and
// `evaluateScript` (webview.h) may be called.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_message.h"
#include "base/result.h"
#include "platform/geometry.h"
#include "platform/shell_events.h"
#include "platform/traits.h"
#include "platform/webview.h"

namespace solvane::platform {

struct MonitorInfo {
    std::string name;
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalSize workAreaSize;
    PhysicalPosition workAreaPosition;
    double scaleFactor = 1;
};

struct Color {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};

// How a top-level window is made. Sizes and positions are logical pixels.
struct WindowOptions {
    std::string label;
    std::string title;
    double width = 800, height = 600;
    std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true;
    bool skipTaskbar = false;
    bool alwaysOnTop = false, alwaysOnBottom = false;
    bool focusable = true, focus = true;
    bool maximized = false, fullscreen = false;
    bool visible = true;
    std::optional<Color> backgroundColor;
    // What the window tells as it happens (resized, moved, focus, scale,
    // theme: see platform/shell_events.h). Main thread; may be empty.
    std::function<void(ShellEvent)> onEvent;
    // The user asked to close the window (its close box, the window
    // manager): the window closes when `close` is called, once. Without a
    // handler it closes at once. Main thread.
    std::function<void(std::function<void()> close)> onCloseRequested;
};

// A native top-level window. Main thread only.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual const std::string& label() const = 0;
    // What the window was made with.
    virtual const WindowOptions& options() const = 0;
    virtual PhysicalSize innerSize() const = 0;
    virtual PhysicalSize outerSize() const = 0;
    virtual PhysicalPosition innerPosition() const = 0;
    virtual PhysicalPosition outerPosition() const = 0;
    virtual double scaleFactor() const = 0;
    virtual std::string title() const = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isFullscreen() const = 0;
    virtual bool isFocused() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool isDecorated() const = 0;
    virtual bool isResizable() const = 0;
    virtual bool isAlwaysOnTop() const = 0;
    virtual std::string theme() const = 0;  // "light" or "dark"
    virtual std::optional<MonitorInfo> currentMonitor() const = 0;
    virtual void toggleMaximize() = 0;
    virtual void setVisible(bool visible) = 0;
    virtual PhysicalPosition cursorPosition() const = 0;
};

// A scheme handler gets each request with a responder that may be called
// from any thread, exactly once. `webview` is null when the web view that
// owns the handler is gone. The body is read only when the handler asks
// (`HttpRequest::readBody`, while the handler runs); a handler that reads
// only the address never makes the engine produce one.
using SchemeHandler = std::function<void(const std::shared_ptr<Webview>& webview, HttpRequest, HttpResponder)>;
struct SchemeRegistration {
    std::string name;
    SchemeHandler handler;
    // The most bytes of header names and values a request may carry (0: no
    // limit). A request with more reaches the handler with
    // `HttpRequest::headersTooLarge` and no headers: none are copied.
    std::size_t headerLimit = 0;
};
// A text the page posted through window.ipc.postMessage, with the page's address.
using MessageHandler =
    std::function<void(const std::shared_ptr<Webview>&, std::string_view pageUrl, std::string_view text)>;

struct WebviewOptions {
    std::string label;
    std::string url;  // the first page loaded
    std::optional<std::string> userAgent;
    std::optional<std::filesystem::path> dataFolder;  // none: the engine's default
    // Extra command-line arguments of the engine's browser process (WebView2's
    // additional browser arguments; WebKitGTK takes none).
    std::string browserArguments;
    // WebView2 reaches the local schemes under https://<scheme>.localhost
    // instead of http://.
    bool useHttpsScheme = false;
    bool incognito = false;
    bool javascriptDisabled = false;
    bool devtools = false;
    bool zoomHotkeysEnabled = false;
    bool fileDropsToApplication = true;  // a dropped file does not navigate the web view
    bool generalAutofill = true;         // the engine offers to fill in forms
    std::optional<Color> backgroundColor;
    std::vector<std::string> initScripts;  // document start, top frame, in order
    std::vector<SchemeRegistration> schemes;
    MessageHandler onMessage;
    // The page's document went away: a new one was committed (a navigation
    // or a reload), or the page closed the web view. Main thread.
    std::function<void()> onPageGone;
    // A page finished loading (or failed to, and the engine shows its error
    // page instead): the web view works. Main thread.
    std::function<void()> onPageLoaded;
    // What the web view tells as it happens (loads; file drops while
    // `fileDropsToApplication`: see platform/shell_events.h). Main thread.
    std::function<void(ShellEvent)> onEvent;
    // The web view cannot go on (its engine keeps failing and cannot be made
    // again), with the reason: the application ends. Main thread.
    std::function<void(const std::string&)> onUnrecoverable;
};

// The web view as the platform has it: the core's `Webview` plus geometry.
class NativeWebview : public Webview {
public:
    virtual PhysicalSize size() const = 0;
    virtual PhysicalPosition position() const = 0;
    virtual std::string url() const = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Runs the event loop on the calling (main) thread. `onReady` runs once
    // when the loop has started. Returns the code given to `exitEventLoop`.
    virtual int runEventLoop(std::function<void()> onReady) = 0;
    // Queues `task` to run on the main thread; never runs it at once.
    // Thread-safe.
    virtual void queueOnMainThread(std::function<void()> task) = 0;
    // Queues `task` to run on the main thread once `delay` has passed.
    // Main thread.
    virtual void queueOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // Ends the event loop; `runEventLoop` returns `code`. Thread-safe.
    virtual void exitEventLoop(int code) = 0;
    // Whether the loop has been asked to end (the last window closed, the
    // page's exit): a failure that follows is the end the user asked for,
    // not an error to show. Thread-safe.
    virtual bool exitRequested() const { return false; }

    // The web-view engine is present.
    virtual bool isWebViewRuntimeAvailable() = 0;
    // Tells the user the engine is missing; returns when dismissed.
    virtual void showMissingRuntimeDialog() = 0;
    // Shows a start-up failure to a user who has no console to read it in
    // (a message box titled "Error"; nothing where the error stream is the
    // place, or when the missing-runtime dialog has said it already);
    // returns when dismissed. Main thread.
    virtual void showFatalError(std::string_view message) = 0;
    // The user's local application data folder.
    virtual Result<std::filesystem::path> localDataFolder() = 0;
    // The script that defines window.ipc for this engine.
    virtual std::string ipcScript() const = 0;
    // The URL form, operating-system name and path separators of this platform.
    virtual PlatformTraits traits() const = 0;

    virtual Result<std::shared_ptr<NativeWindow>> createWindow(const WindowOptions& options,
                                                               std::span<const std::uint8_t> iconRgba) = 0;
    virtual Result<std::shared_ptr<NativeWebview>> createWebview(const std::shared_ptr<NativeWindow>& window,
                                                                 WebviewOptions options) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> primaryMonitor() = 0;
};

// The backend linked into this executable.
std::unique_ptr<WindowSystem> createWindowSystem();

}  // namespace solvane::platform
