// Win32: the message loop and the main-thread hand-offs; the window system
// that the other parts of the backend (window, dialog, web view) serve.
//
// Threading: the loop belongs to the main thread. `queueOnMainThread` and
// `exitEventLoop` may be called from any thread.
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "platform/os.h"

namespace solvane::platform {
namespace {

using win32::describeMonitor;
using win32::instance;

constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT kEndLoop = WM_APP + 2;
constexpr wchar_t kTaskClass[] = L"SolvaneTasks";

class Win32WindowSystem final : public WindowSystem {
public:
    Win32WindowSystem() : runtimeAvailable_(win32::findWebViewRuntime()) {
        win32::registerMainWindowClass();

        WNDCLASSEXW taskClass{};
        taskClass.cbSize = sizeof taskClass;
        taskClass.lpfnWndProc = taskProcedure;
        taskClass.hInstance = instance();
        taskClass.lpszClassName = kTaskClass;
        RegisterClassExW(&taskClass);
        tasks_ = CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance(), nullptr);
        SetWindowLongPtrW(tasks_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    int runEventLoop(std::function<void()> onReady) override {
        // Windows and web views live in a single-threaded COM apartment, with
        // OLE for the window's drop target.
        OleInitialize(nullptr);
        queueOnMainThread(std::move(onReady));
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return exitCode_.load();
    }

    void queueOnMainThread(std::function<void()> task) override {
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back(std::move(task));
        }
        PostMessageW(tasks_, kRunTasks, 0, 0);
    }

    void queueOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
        const UINT_PTR id = ++lastTimer_;
        delayed_.emplace(id, std::move(task));
        SetTimer(tasks_, id, static_cast<UINT>(std::max<std::int64_t>(USER_TIMER_MINIMUM, delay.count())), nullptr);
    }

    void exitEventLoop(int code) override {
        exitCode_.store(code);
        exitRequested_.store(true);
        PostMessageW(tasks_, kEndLoop, 0, 0);
    }
    bool exitRequested() const override { return exitRequested_.load(); }

    bool isWebViewRuntimeAvailable() override { return runtimeAvailable_; }

    void showMissingRuntimeDialog() override {
        runtimeDialogShown_ = true;
        win32::showMissingRuntimeDialog();
    }

    // A program of the GUI subsystem started from the shell has no console:
    // its error stream goes nowhere, so the user reads the failure here.
    // From here on the main thread runs nothing more of ours: the box's own
    // loop would otherwise run queued work (a web view made again, a second
    // failure and its box) under it.
    void showFatalError(std::string_view message) override {
        ending_ = true;
        if (runtimeDialogShown_ || GetConsoleWindow()) return;
        MessageBoxW(nullptr, win32::wide(message).c_str(), L"Error", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }

    Result<std::filesystem::path> localDataFolder() override { return os().knownFolder("localData"); }

    std::string ipcScript() const override {
        return "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: (s) => "
               "window.chrome.webview.postMessage(s) }) })";
    }
    PlatformTraits traits() const override { return kWindowsTraits; }

    Result<std::shared_ptr<NativeWindow>> createWindow(const WindowOptions& options,
                                                       std::span<const std::uint8_t> iconRgba) override {
        // Closing the main window ends the application.
        return win32::createMainWindow(options, iconRgba, [this] { exitEventLoop(0); });
    }

    Result<std::shared_ptr<NativeWebview>> createWebview(const std::shared_ptr<NativeWindow>& window,
                                                         WebviewOptions options) override {
        return win32::createWebView2(
            window, std::move(options), [this](std::function<void()> task) { queueOnMainThread(std::move(task)); },
            [this](std::chrono::milliseconds delay, std::function<void()> task) {
                queueOnMainThreadAfter(delay, std::move(task));
            });
    }

    std::vector<MonitorInfo> monitors() override {
        std::vector<MonitorInfo> out;
        EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
                reinterpret_cast<std::vector<MonitorInfo>*>(data)->push_back(describeMonitor(monitor));
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&out));
        return out;
    }
    std::optional<MonitorInfo> primaryMonitor() override {
        return describeMonitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    }

private:
    static LRESULT CALLBACK taskProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<Win32WindowSystem*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == kRunTasks) {
            if (!self->ending_) self->runTasks();
            return 0;
        }
        if (self && message == WM_TIMER) {
            KillTimer(window, wparam);
            auto task = self->delayed_.extract(static_cast<UINT_PTR>(wparam));
            if (!task.empty() && !self->ending_) task.mapped()();
            return 0;
        }
        if (self && message == kEndLoop) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    void runTasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(queueMutex_);
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    const bool runtimeAvailable_;      // computed once, before any window exists
    bool runtimeDialogShown_ = false;  // main thread
    bool ending_ = false;              // a fatal error is being told; main thread
    HWND tasks_ = nullptr;             // message-only window of the main thread: the hand-off target
    std::mutex queueMutex_;            // guards queue_: held only to push or pop one task
    std::deque<std::function<void()>> queue_;
    std::atomic<int> exitCode_{0};                       // written by exitEventLoop from any thread
    std::atomic<bool> exitRequested_{false};             // set by exitEventLoop from any thread
    std::map<UINT_PTR, std::function<void()>> delayed_;  // by timer id; main thread
    UINT_PTR lastTimer_ = 0;                             // main thread
};

}  // namespace

std::unique_ptr<WindowSystem> createWindowSystem() {
    return std::make_unique<Win32WindowSystem>();
}

}  // namespace solvane::platform
