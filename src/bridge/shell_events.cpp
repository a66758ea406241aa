/*
 * Routes shell notifications to page listeners along two paths: non-coalesced events go out at
 * once, coalesced ones wait in `pending_` for a delayed flush. Both end in `deliver`, which emits
 * scripts through the listener registry. An immediate event first empties the queue, so it cannot
 * overtake older ones.
 */
#include "bridge/shell_events.h"

#include <algorithm>

namespace solvane {

ShellEventDelivery::ShellEventDelivery(const EventListenerRegistry& listeners, WebviewOf webviewOf, Later later)
    : listeners_(listeners), webviewOf_(std::move(webviewOf)), later_(std::move(later)) {}

ShellEventDelivery::~ShellEventDelivery() {
    *alive_ = false;
}

void ShellEventDelivery::notify(const std::string& window, const std::string& webview, platform::ShellEvent event) {
    if (!listeners_.hasListeners(event.name())) return;
    if (!event.coalesced()) {
        flush();  // what came before is delivered before it
        deliver({window, webview, std::move(event)});
        return;
    }
    auto same = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return p.window == window && p.event.kind == event.kind; });
    // A repeat overwrites the value but keeps the slot of the first arrival: resize 1, move,
    // resize 2 would leave resize 2 ahead of move.
    if (same != pending_.end()) {
        same->event = std::move(event);
    } else {
        pending_.push_back({window, webview, std::move(event)});
    }
    if (flushQueued_) return;
    flushQueued_ = true;
    // The task holds only a weak reference, so it does not extend `alive_`; once the destructor
    // has released it, `lock` fails and `this` is not touched.
    later_(kFrame, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) flush();
    });
}

void ShellEventDelivery::closeRequested(const std::string& window, const std::string& webview,
                                        std::function<void()> close) {
    auto event = platform::ShellEvent::of(platform::ShellEvent::Kind::CloseRequested);
    auto page = webviewOf_(webview);
    if (!page || !listeners_.hasListeners(event.name())) {
        close();
        return;
    }
    notify(window, webview, std::move(event));
    // Queued after `notify` so that the listeners' scripts are handed to the page before the wait
    // begins.
    page->afterScripts(kClosePatience, std::move(close));
}

void ShellEventDelivery::flush() {
    flushQueued_ = false;
    // Swapping first leaves `pending_` empty during delivery, so a notification arriving meanwhile
    // joins a new batch instead of changing the vector being iterated.
    std::vector<Pending> pending;
    pending.swap(pending_);
    for (const auto& p : pending) deliver(p);
}

void ShellEventDelivery::deliver(const Pending& p) const {
    using Kind = ListenerTarget::Kind;
    // One emit tests each listener against all four targets, so a listener matching several still
    // gets the event once.
    const ListenerTarget targets[] = {
        {Kind::Window, p.window}, {Kind::Webview, p.webview}, {Kind::WebviewWindow, p.window}, {Kind::App, {}}};
    // A page that is gone has nobody to deliver to.
    (void)listeners_.emitJson(
        p.event.name(), p.event.payloadJson(),
        [&](const ListenerTarget& listener) {
            return std::any_of(std::begin(targets), std::end(targets),
                               [&](const ListenerTarget& target) { return targetMatches(target, listener); });
        },
        [this](const std::string& label, std::string script) -> Result<void> {
            if (auto page = webviewOf_(label)) return page->evaluateScript(std::move(script));
            return {};
        });
}

}  // namespace solvane
