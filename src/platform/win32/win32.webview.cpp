// Win32: the web view of the main window.
//
// The WebView2 controller is not built yet: `createWebView2` reports that,
// and start-up ends with its error. The SDK it is to be built on is fetched
// by scripts/windows-deps (WebView2.h; the loader is looked up at run time,
// as the runtime check does).
//
// Threading: the main thread's alone.
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

namespace solvane::platform::win32 {

Result<std::shared_ptr<NativeWebview>> createWebView2(const std::shared_ptr<NativeWindow>&, WebviewOptions) {
    return fail("the WebView2 controller is not part of this build");
}

}  // namespace solvane::platform::win32
