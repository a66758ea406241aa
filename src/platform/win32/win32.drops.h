// Files dragged from other applications over the web view.
//
// In windowed hosting the runtime's own window covers the client area and is
// the drop target Windows finds under the pointer; it belongs to the runtime's
// browser process, so no drop target of ours can take its place. The runtime
// therefore takes external drops, and the page tells us about them: a script
// run at each top document's creation (platform/page_drops.h) watches the
// drags that come from outside the page (the page's own drags, started in
// it, are left alone), refuses any that does not carry files (a dropped link
// or text neither navigates nor lands in the page), and posts each step with
// a token of this web view's; at the drop the files go along as the
// runtime's own File objects (`postMessageWithAdditionalObjects`), whose
// paths the host reads. The page's script never sees these drags.
//
// Before the drop the runtime lets no page read the names of the files
// dragged: "drop:entered" carries no paths here, "drop:dropped" all of them.
//
// Threading: main thread (the runtime raises its message event there).
#pragma once

#include "platform/win32/win32.webview2.h"  // windows.h first

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell_events.h"

namespace solvane::platform::win32 {

class PageDrops {
public:
    PageDrops();

    // The page script (run in the top document only).
    std::string script() const;

    // Whether a message the page posted is a drag step (then told to
    // `onEvent` when it carries this web view's token; one that does not is
    // dropped). Anything else is the bridge's.
    bool take(ICoreWebView2WebMessageReceivedEventArgs* args, std::wstring_view text,
              const std::function<void(ShellEvent)>& onEvent) const;

private:
    std::string token_;  // drawn per web view: a page cannot post a step of its own
};

}  // namespace solvane::platform::win32
