// The shell's own notifications (platform/shell_events.h, typed values the
// backends hand up) as the page hears them: their event names and payloads,
// made here for every system (sizes and positions in physical pixels):
//
//   window:resized         { "width": w, "height": h }             the inner (client) size
//   window:moved           { "x": x, "y": y }                      the inner (client) area's place on the screen
//   window:focused         null                                    the window became the active one
//   window:unfocused       null                                    another window became the active one
//   window:scale-changed   { "scaleFactor": s, "size": { "width": w, "height": h } }
//   window:theme-changed   "light" or "dark"
//   window:close-requested null                                    the user asked to close it; it still closes
//   webview:load-started   { "url": u }                            a navigation of the top document began
//   webview:load-finished  { "url": u }                            the document finished loading (or failed to)
//   drop:entered           { "paths": [p...], "position": { "x": x, "y": y } }   files dragged over the window
//   drop:over              { "position": { "x": x, "y": y } }      at most once a frame
//   drop:dropped           { "paths": [p...], "position": { "x": x, "y": y } }
//   drop:left              null                                    the drag left without dropping
//
// A path is given as the JSON string of its UTF-16 units, each unit kept (an
// unpaired surrogate too), so the page reads the name exactly as the backend
// had it.
//
// They are delivered to the page's listeners the way page events are (one
// emission, EventListenerRegistry::emitJson): a window's notifications reach
// the listeners of that window and of its web view, and those of "Any" and
// "App". A notification nobody listens to costs a look-up and nothing else.
// A storm of one kind (a drag-resize, a drag over the window) is delivered at
// most once a frame, with its last value; the notifications keep their order.
//
// Threading: main thread only (the backends notify there, and the frame's
// flush runs there).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.h"
#include "platform/shell_events.h"
#include "platform/webview.h"

namespace solvane {

// The page's name of a notification ("window:resized").
std::string_view shellEventName(platform::ShellEvent::Kind kind);
// Its payload as JSON text.
std::string shellEventPayload(const platform::ShellEvent& event);
// Whether a storm of this kind keeps only its last value (a drag-resize, a
// drag over the window): delivered at most once a frame.
bool isCoalesced(platform::ShellEvent::Kind kind);

class ShellEventDelivery {
public:
    static constexpr std::chrono::milliseconds kFrame{16};
    // How long a closing window waits for its page to run the close
    // notification's listeners.
    static constexpr std::chrono::milliseconds kClosePatience{2000};

    using WebviewOf = std::function<std::shared_ptr<platform::Webview>(const std::string& label)>;
    using Later = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    ShellEventDelivery(const EventListenerRegistry& listeners, WebviewOf webviewOf, Later later);
    ~ShellEventDelivery();
    ShellEventDelivery(const ShellEventDelivery&) = delete;
    ShellEventDelivery& operator=(const ShellEventDelivery&) = delete;

    // A notification of the window labelled `window`, whose web view is `webview`.
    void notify(const std::string& window, const std::string& webview, platform::ShellEvent event);
    // The window is asked to close: its listeners hear it first, then
    // `close` runs (at once when nobody listens).
    void closeRequested(const std::string& window, const std::string& webview, std::function<void()> close);

private:
    struct Pending {
        std::string window, webview;
        platform::ShellEvent event;
    };
    void deliver(const Pending& pending) const;
    void flush();

    const EventListenerRegistry& listeners_;
    WebviewOf webviewOf_;
    Later later_;
    std::vector<Pending> pending_;  // in arrival order; one entry per window and coalesced kind
    bool flushQueued_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // a queued flush after the end does nothing
};

}  // namespace solvane
