// What the parts of the Win32 backend share: wide text, the system's error
// texts, the command line of a new process, and what each part (the loop,
// the window, the dialog, the web view) offers the others.
//
// Threading: the text and command-line functions may be called from any
// thread; the window, dialog and web-view functions on the main thread only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned.h"
#include "base/result.h"
#include "platform/os.h"
#include "platform/window_system.h"

namespace solvane::platform::win32 {

// A kernel object's handle, closed with its holder (a null handle is none;
// turn INVALID_HANDLE_VALUE into null before holding it).
using Handle = Owned<HANDLE, nullptr, CloseHandle>;

std::wstring wide(std::string_view utf8);
// Wide text for display (unpaired surrogates become U+FFFD).
std::string narrow(std::wstring_view text);
// Wide text kept unit for unit (generalised UTF-8, `utf16Exact`): `wide`
// gives the same units back. For what is handed on (arguments, paths).
std::string exact(std::wstring_view text);

// The system's message for an error code, with the code: "<text> (os error <n>)".
std::string errorText(DWORD code);

// One argument quoted for a command line as the C runtime's parser reads it
// back (CommandLineToArgvW and the startup code of C and C++ programs).
std::wstring quoteArgument(std::wstring_view argument);

// The user's proxy for `url` (win32.proxy.cpp; `OsServices::proxyFor`).
std::optional<OsServices::Proxy> userProxyFor(const std::string& url);
// The program and its arguments as one command line.
std::wstring commandLine(std::wstring_view program, const std::vector<std::string>& args);

// A function of a library, looked up at run time (the function may be absent
// on older systems, the library not installed); null when either is missing.
// `systemOnly`: the library is loaded from the system folder only; otherwise
// the usual search (the application's folder first, the activation context).
template <typename Function>
Function libraryFunction(const wchar_t* module, const char* name, bool systemOnly) {
    HMODULE handle = GetModuleHandleW(module);
    if (!handle)
        handle = systemOnly ? LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) : LoadLibraryW(module);
    if (!handle) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

// ---- win32.window.cpp
HINSTANCE instance();
UINT windowDpi(HWND window);  // of the screen when `window` is null
MonitorInfo describeMonitor(HMONITOR monitor);
void registerMainWindowClass();  // once, before the first window
HWND windowHandle(const NativeWindow& window);
// The main window; `onDestroy` runs when it has been destroyed.
Result<std::shared_ptr<NativeWindow>> createMainWindow(const WindowOptions& options,
                                                       std::span<const std::uint8_t> iconRgba,
                                                       std::function<void()> onDestroy);

// ---- win32.dialog.cpp
// The loader's own discovery of the installed runtime; no loader, or an
// error from it, both mean "missing".
bool findWebViewRuntime();
// The missing-runtime dialog's content, with its link markup.
std::wstring missingRuntimeContent();
// Shows the dialog and returns when it is dismissed.
void showMissingRuntimeDialog();

// ---- win32.webview.cpp
// What the main window tells the web view's host window (its child) as it
// happens: it was activated or got the focus (the web view takes the
// keyboard), it was minimised or shown again (wparam: shown), it moved.
inline constexpr UINT kWebviewTakeFocus = WM_APP + 20;
inline constexpr UINT kWebviewShow = WM_APP + 21;
inline constexpr UINT kWebviewParentMoved = WM_APP + 22;
// Runs a task on the main thread later (the window system's hand-off).
using MainThreadQueue = std::function<void(std::function<void()>)>;
// Runs a task on the main thread once a delay has passed. Main thread.
using MainThreadLater = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
// The web view in a child window that fills `window`'s client area. Returns
// once the runtime has made it and the first navigation has started;
// messages are dispatched meanwhile.
Result<std::shared_ptr<NativeWebview>> createWebView2(const std::shared_ptr<NativeWindow>& window,
                                                      WebviewOptions options, MainThreadQueue queue,
                                                      MainThreadLater later);

}  // namespace solvane::platform::win32
