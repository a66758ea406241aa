// The web view's WebView2 environment: the runtime's browser process for this
// user's data folder, with the browser arguments and the user's UI language
// of the options, and the page's background colour from the first paint. A
// data folder this user may not write is replaced, for this run, by one of
// its own under the temporary folder (and said so on standard error).
//
// Threading: main thread; messages are dispatched while the runtime answers.
#pragma once

#include "platform/win32/win32.webview2.h"  // windows.h first

#include "base/result.h"
#include "platform/window_system.h"

namespace solvane::platform::win32 {

// Returns once the runtime has made the environment, or failed to.
Result<ComRef<ICoreWebView2Environment>> createEnvironment(const WebviewOptions& options);

}  // namespace solvane::platform::win32
