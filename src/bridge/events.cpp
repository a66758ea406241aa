#include "bridge/events.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace solvane {
namespace {

// Read in both directions: `fromJson` looks up the name, `kindName` the kind. A new kind needs an
// entry here as well as in the error text of `fromJson`.
constexpr std::array<std::pair<std::string_view, ListenerTarget::Kind>, 6> kKinds{{
    {"Any", ListenerTarget::Kind::Any},
    {"AnyLabel", ListenerTarget::Kind::AnyLabel},
    {"App", ListenerTarget::Kind::App},
    {"Window", ListenerTarget::Kind::Window},
    {"Webview", ListenerTarget::Kind::Webview},
    {"WebviewWindow", ListenerTarget::Kind::WebviewWindow},
}};

bool hasLabel(ListenerTarget::Kind kind) {
    return kind != ListenerTarget::Kind::Any && kind != ListenerTarget::Kind::App;
}

std::string_view kindName(ListenerTarget::Kind kind) {
    for (const auto& [name, k] : kKinds)
        if (k == kind) return name;
    // All six kinds are in the table, so this is reached just for a value outside the enumeration.
    return "Any";
}

}  // namespace

// Checks the shape, then the kind, then the label, and returns the first failure.
// {"kind":"Window"} fails for its missing label, while a label given with "Any" or "App" is
// ignored and stays empty.
Result<ListenerTarget> ListenerTarget::fromJson(const Json& value) {
    if (!value.is_object()) return jsonInvalidType(value, "internally tagged enum EventTarget");
    auto kind = value.find("kind");
    if (kind == value.end()) return fail("missing field `kind`");
    const std::string name = TRY(jsonAs<std::string>(*kind));
    ListenerTarget target;
    auto found = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == name; });
    if (found == kKinds.end())
        return fail("unknown variant `" + name +
                    "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
    target.kind = found->second;
    if (hasLabel(target.kind)) {
        auto label = value.find("label");
        if (label == value.end()) return fail("missing field `label`");
        target.label = TRY(jsonAs<std::string>(*label));
    }
    return target;
}

Json ListenerTarget::toJson() const {
    Json out = {{"kind", std::string(kindName(kind))}};
    if (hasLabel(kind)) out["label"] = label;
    return out;
}

// The match is not symmetric: a listener of kind Any receives every emission, but an emission to
// Any reaches no other kind of listener.
bool targetMatches(const ListenerTarget& emission, const ListenerTarget& listener) {
    using Kind = ListenerTarget::Kind;
    if (listener.kind == Kind::Any) return true;
    switch (emission.kind) {
        case Kind::Any:
            return false;  // only listeners of "Any", matched above
        case Kind::App:
            return listener.kind == Kind::App;
        case Kind::AnyLabel:
            // An emission to AnyLabel "main" reaches the Window, Webview, WebviewWindow and
            // AnyLabel listeners labelled "main". App is excluded by kind because its label is
            // empty and would equal an empty emission label.
            return listener.kind != Kind::App && listener.label == emission.label;
        case Kind::Window:
        case Kind::Webview:
        case Kind::WebviewWindow:
            // An emission to Window "main" reaches listeners of Window "main" and AnyLabel "main",
            // but not of Webview "main", although the labels agree.
            return (listener.kind == Kind::AnyLabel || listener.kind == emission.kind) &&
                   listener.label == emission.label;
    }
    return false;
}

// Text that is not valid UTF-8 fails too, and is made printable for the message by `utf8Lossy`.
// The empty name passes because `all_of` holds for an empty range.
Result<void> checkEventName(std::string_view name) {
    const auto codePoints = decodeUtf8(name);
    const bool valid = codePoints && std::all_of(codePoints->begin(), codePoints->end(), [](char32_t c) {
                           return isUnicodeAlphanumeric(c) || c == '-' || c == '/' || c == ':' || c == '_';
                       });
    if (!valid) return fail("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + utf8Lossy(name));
    return {};
}

// Ids come from one counter for all web views and events, so an id alone tells listeners apart.
// The entries for the web view and the event are created on first use.
ListenerId EventListenerRegistry::listen(const std::string& webview, const std::string& event, ListenerTarget target,
                                         CallbackId handler) {
    std::lock_guard lock(mutex_);
    const ListenerId id = nextId_++;
    webviews_[webview][event].push_back({id, std::move(target), handler});
    return id;
}

void EventListenerRegistry::unlisten(const std::string& event, ListenerId id) {
    std::lock_guard lock(mutex_);
    for (auto& [webview, events] : webviews_) {
        auto it = events.find(event);
        if (it == events.end()) continue;
        std::erase_if(it->second, [id](const Listener& l) { return l.id == id; });
        if (it->second.empty()) {
            events.erase(it);
            if (auto sent = sent_.find(webview); sent != sent_.end()) sent->second.erase(event);
        }
    }
    std::erase_if(webviews_, [](const auto& entry) { return entry.second.empty(); });
}

void EventListenerRegistry::forgetWebview(const std::string& webview) {
    std::lock_guard lock(mutex_);
    webviews_.erase(webview);
    sent_.erase(webview);  // a new document keeps no lists
}

Result<void> EventListenerRegistry::emit(const std::string& event, const Json& payload,
                                         const std::optional<ListenerTarget>& target, const Deliver& deliver) const {
    return emitJson(
        event, dumpJson(payload),
        [&](const ListenerTarget& listener) { return !target || targetMatches(*target, listener); }, deliver);
}

Result<void> EventListenerRegistry::emitJson(std::string_view event, std::string_view payloadJson,
                                             const Matches& matches, const Deliver& deliver) const {
    Result<void> outcome;
    std::lock_guard lock(mutex_);
    for (const auto& [webview, events] : webviews_) {
        auto it = events.find(event);
        if (it == events.end()) continue;
        std::vector<ListenerId> ids;
        for (const auto& listener : it->second)
            if (matches(listener.target)) ids.push_back(listener.id);
        if (ids.empty()) continue;
        SentList& sent = sent_[webview][std::string(event)];
        const bool known = sent.number != 0 && sent.ids == ids;
        if (!known) sent = {nextList_++, std::move(ids)};
        auto handed = deliver(
            webview, event_scripts::deliverListed(event, payloadJson, sent.number, known ? nullptr : &sent.ids));
        if (!handed && outcome) outcome = std::move(handed);
    }
    return outcome;
}

bool EventListenerRegistry::hasListeners(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return std::any_of(webviews_.begin(), webviews_.end(),
                       [&](const auto& entry) { return entry.second.find(event) != entry.second.end(); });
}

// Stores the payload without delivering it, and replaces the one kept earlier for the same event.
void EventListenerRegistry::retain(const std::string& event, Json payload) {
    std::lock_guard lock(mutex_);
    retained_[event] = std::move(payload);
}

// Returns a copy, so the caller can use it after the lock is released and while another thread
// replaces the stored one.
std::optional<Json> EventListenerRegistry::retained(std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto it = retained_.find(event);
    if (it == retained_.end()) return std::nullopt;
    return it->second;
}

std::size_t EventListenerRegistry::size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [webview, events] : webviews_)
        for (const auto& [event, listeners] : events) n += listeners.size();
    return n;
}

namespace event_scripts {

std::string storeListener(std::string_view event, ListenerId id, const ListenerTarget& target, CallbackId handler) {
    return "window.__BRIDGE_INTERNALS__.storeListener({\"event\":\"" + std::string(event) +
           "\",\"id\":" + std::to_string(id) + ",\"target\":" + dumpJson(target.toJson()) +
           ",\"handlerId\":" + std::to_string(handler) + "})";
}

namespace {

std::string delivery(std::string_view event, std::string_view payloadJson, std::optional<std::uint64_t> list,
                     const std::vector<ListenerId>* ids) {
    std::string script;
    script.reserve(payloadJson.size() + event.size() + (ids ? 11 * ids->size() : 0) + 112);
    script.append("window.__BRIDGE_INTERNALS__.deliverEvent({\"event\":\"")
        .append(event)
        .append("\",\"payload\":")
        .append(payloadJson);
    if (list) script.append(",\"list\":").append(std::to_string(*list));
    if (ids) {
        script.append(",\"ids\":[");
        for (std::size_t i = 0; i < ids->size(); ++i) {
            if (i) script += ',';
            script += std::to_string((*ids)[i]);
        }
        script += ']';
    }
    script.append("})");
    return script;
}

}  // namespace

std::string deliver(std::string_view event, std::string_view payloadJson, const std::vector<ListenerId>& ids) {
    return delivery(event, payloadJson, std::nullopt, &ids);
}

std::string deliverListed(std::string_view event, std::string_view payloadJson, std::uint64_t list,
                          const std::vector<ListenerId>* ids) {
    return delivery(event, payloadJson, list, ids);
}

}  // namespace event_scripts

}  // namespace solvane
