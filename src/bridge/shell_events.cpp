#include "bridge/shell_events.h"

#include <algorithm>
#include <cstdio>

#include "base/json.h"

namespace solvane {

using platform::PhysicalPosition;
using platform::PhysicalSize;
using Kind = platform::ShellEvent::Kind;

namespace {

// A JSON string of UTF-16 units, each unit kept: printable ASCII as it is
// (a quote and a backslash escaped), everything else as \uXXXX (a lone
// surrogate too, which JSON text allows and a page's string holds).
void appendUnits(std::string& out, std::u16string_view units) {
    out += '"';
    for (char16_t unit : units) {
        if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    out += '"';
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

std::string sizeJson(PhysicalSize size) {
    return "{\"width\":" + number(size.width) + ",\"height\":" + number(size.height) + "}";
}

std::string positionJson(PhysicalPosition position) {
    return "{\"x\":" + number(position.x) + ",\"y\":" + number(position.y) + "}";
}

std::string pathsJson(const std::vector<std::u16string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ',';
        appendUnits(out, paths[i]);
    }
    return out + "]";
}

}  // namespace

std::string_view shellEventName(Kind kind) {
    switch (kind) {
        case Kind::Resized:
            return "window:resized";
        case Kind::Moved:
            return "window:moved";
        case Kind::Focused:
            return "window:focused";
        case Kind::Unfocused:
            return "window:unfocused";
        case Kind::ScaleChanged:
            return "window:scale-changed";
        case Kind::ThemeChanged:
            return "window:theme-changed";
        case Kind::CloseRequested:
            return "window:close-requested";
        case Kind::LoadStarted:
            return "webview:load-started";
        case Kind::LoadFinished:
            return "webview:load-finished";
        case Kind::DragEntered:
            return "drop:entered";
        case Kind::DragOver:
            return "drop:over";
        case Kind::Dropped:
            return "drop:dropped";
        case Kind::DragLeft:
            return "drop:left";
    }
    return "";
}

std::string shellEventPayload(const platform::ShellEvent& event) {
    const auto& [kind, size, position, scaleFactor, text, paths] = event;
    switch (kind) {
        case Kind::Resized:
            return sizeJson(size);
        case Kind::Moved:
            return positionJson(position);
        case Kind::ScaleChanged:
            return "{\"scaleFactor\":" + dumpJson(Json(scaleFactor)) + ",\"size\":" + sizeJson(size) + "}";
        case Kind::ThemeChanged:
            return dumpJson(Json(text));
        case Kind::LoadStarted:
        case Kind::LoadFinished:
            return "{\"url\":" + dumpJson(Json(text)) + "}";
        case Kind::DragEntered:
        case Kind::Dropped:
            return "{\"paths\":" + pathsJson(paths) + ",\"position\":" + positionJson(position) + "}";
        case Kind::DragOver:
            return "{\"position\":" + positionJson(position) + "}";
        case Kind::Focused:
        case Kind::Unfocused:
        case Kind::CloseRequested:
        case Kind::DragLeft:
            return "null";
    }
    return "null";
}

bool isCoalesced(Kind kind) {
    return kind == Kind::Resized || kind == Kind::Moved || kind == Kind::ScaleChanged || kind == Kind::DragOver;
}

ShellEventDelivery::ShellEventDelivery(const EventListenerRegistry& listeners, WebviewOf webviewOf, Later later)
    : listeners_(listeners), webviewOf_(std::move(webviewOf)), later_(std::move(later)) {}

ShellEventDelivery::~ShellEventDelivery() {
    *alive_ = false;
}

void ShellEventDelivery::notify(const std::string& window, const std::string& webview, platform::ShellEvent event) {
    if (!listeners_.hasListeners(shellEventName(event.kind))) return;
    if (!isCoalesced(event.kind)) {
        flush();  // what came before is delivered before it
        deliver({window, webview, std::move(event)});
        return;
    }
    auto same = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return p.window == window && p.event.kind == event.kind; });
    if (same != pending_.end()) {
        same->event = std::move(event);
    } else {
        pending_.push_back({window, webview, std::move(event)});
    }
    if (flushQueued_) return;
    flushQueued_ = true;
    later_(kFrame, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) flush();
    });
}

void ShellEventDelivery::closeRequested(const std::string& window, const std::string& webview,
                                        std::function<void()> close) {
    auto event = platform::ShellEvent::of(platform::ShellEvent::Kind::CloseRequested);
    auto page = webviewOf_(webview);
    if (!page || !listeners_.hasListeners(shellEventName(event.kind))) {
        close();
        return;
    }
    notify(window, webview, std::move(event));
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
    using Target = ListenerTarget::Kind;
    const ListenerTarget targets[] = {
        {Target::Window, p.window}, {Target::Webview, p.webview}, {Target::WebviewWindow, p.window}, {Target::App, {}}};
    // A page that is gone has nobody to deliver to.
    (void)listeners_.emitJson(
        shellEventName(p.event.kind), shellEventPayload(p.event),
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
