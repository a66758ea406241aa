// The page's side of the Win32 web view: the scripts run at each document's
// creation (the top document's only), the scripts the application runs in
// the page, and the texts the page posts (window.chrome.webview.postMessage).
//
// Threading: main thread, where the runtime raises its events.
#pragma once

#include "platform/win32/win32.webview2.h"  // windows.h first

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/window_system.h"

namespace solvane::platform::win32 {

// Registers `scripts` to run at the creation of each top document; returns
// once the runtime has taken every one (before the first navigation).
Result<void> addDocumentScripts(ICoreWebView2* view, const std::vector<std::string>& scripts);

// Hands each text the page posts to `deliver`, with the page's address and
// `page` (while it lives), unless `takenFirst` takes it; a posted value that
// is not a string is ignored.
using MessageFilter = std::function<bool(ICoreWebView2WebMessageReceivedEventArgs*, std::wstring_view)>;
EventRegistrationToken receiveMessages(ICoreWebView2* view, std::weak_ptr<Webview> page, MessageHandler deliver,
                                       MessageFilter takenFirst);

// Runs `then` once the page has run every script handed to it before, or
// once `patience` has passed, whichever comes first (at once, queued, when
// there is no page). `queue` and `later` run tasks on the main thread.
void afterPageScripts(ICoreWebView2* view, std::chrono::milliseconds patience, std::function<void()> then,
                      const std::function<void(std::function<void()>)>& queue,
                      const std::function<void(std::chrono::milliseconds, std::function<void()>)>& later);

}  // namespace solvane::platform::win32
