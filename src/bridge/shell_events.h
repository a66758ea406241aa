// The shell's own notifications (platform/shell_events.h) delivered to the
// page's listeners the way page events are: a window's notifications reach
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
#include <vector>

#include "bridge/events.h"
#include "platform/shell_events.h"
#include "platform/webview.h"

namespace solvane {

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
