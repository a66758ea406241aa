// Files dragged from other applications over the web view: the window's OLE
// drop target tells the application (drag entered, over, dropped, left, with
// the files' own paths); the web view's own drop handling is off, and any
// other drag from outside (a text, a link) is refused.
//
// Threading: main thread (OLE calls the drop target there).
#pragma once

#include "platform/win32/win32.backend.h"  // windows.h first

#include <ole2.h>

#include <functional>

#include "base/result.h"
#include "platform/shell_events.h"
#include "platform/win32/win32.com.h"

namespace solvane::platform::win32 {

// The drop target of one window for as long as this object lives.
class WindowDrops {
public:
    WindowDrops() = default;
    WindowDrops(const WindowDrops&) = delete;
    WindowDrops& operator=(const WindowDrops&) = delete;
    ~WindowDrops() { stop(); }

    // Takes the drops on `window`; positions are told relative to
    // `webviewWindow`, the notifications given to `onEvent`.
    Result<void> start(HWND window, HWND webviewWindow, std::function<void(ShellEvent)> onEvent);
    // The window takes no drops of ours any more.
    void stop();

private:
    HWND window_ = nullptr;
    ComRef<IDropTarget> target_;
};

}  // namespace solvane::platform::win32
