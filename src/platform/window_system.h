// The window and web-view half of the platform layer. The event loop and
// every window or web-view operation belong to the main thread; only
// `runOnMainThread`, `exitEventLoop` and `Webview::evaluateScript` may be
// called from other threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/command.h"
#include "shell/app_config.h"
#include "shell/http_message.h"
#include "shell/result.h"

namespace solvane::platform {

struct PhysicalSize {
    std::int64_t width = 0, height = 0;
};
struct PhysicalPosition {
    std::int64_t x = 0, y = 0;
};
struct MonitorInfo {
    std::string name;
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalSize workAreaSize;
    PhysicalPosition workAreaPosition;
    double scaleFactor = 1;
};

// A native top-level window. Main thread only.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual const std::string& label() const = 0;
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
    virtual PhysicalPosition cursorPosition() const = 0;
};

// A scheme handler gets each request with a responder that may be called
// from any thread, exactly once.
using SchemeHandler = std::function<void(const std::shared_ptr<Webview>& webview, const HttpRequest&, Responder)>;

struct WebviewSetup {
    const MainWindowSettings* settings = nullptr;
    std::optional<std::filesystem::path> dataFolder;
    std::vector<std::string> initScripts;  // document start, top frame, in order
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    // A text the page posted through window.ipc.postMessage, with the page's address.
    std::function<void(const std::shared_ptr<Webview>&, std::string_view pageUrl, std::string_view text)> onMessage;
    bool automation = false;  // prepared for WebDriver (the automation switch)
};

// The web view as the platform has it: the bridge's `Webview` plus geometry.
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
    // Queues `task` to run on the main thread. Thread-safe.
    virtual void runOnMainThread(std::function<void()> task) = 0;
    // Ends the event loop; `runEventLoop` returns `code`. Thread-safe.
    virtual void exitEventLoop(int code) = 0;

    // The web-view engine is present.
    virtual bool isWebViewRuntimeAvailable() = 0;
    // Tells the user the engine is missing; returns when dismissed.
    virtual void showMissingRuntimeDialog() = 0;
    // The user's local application data folder.
    virtual Result<std::filesystem::path> localDataFolder() = 0;
    // The script that defines window.ipc for this engine.
    virtual std::string ipcScript() const = 0;
    // "windows" or "linux": the URL form of custom schemes and the page's OS name.
    virtual std::string osName() const = 0;

    virtual Result<std::shared_ptr<NativeWindow>> createWindow(const MainWindowSettings& settings,
                                                               std::span<const std::uint8_t> iconRgba) = 0;
    virtual Result<std::shared_ptr<NativeWebview>> createWebview(const std::shared_ptr<NativeWindow>& window,
                                                                 WebviewSetup setup) = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> primaryMonitor() = 0;
};

// The backend linked into this executable.
std::unique_ptr<WindowSystem> createWindowSystem();

}  // namespace solvane::platform
