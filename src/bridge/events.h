// Page events: the listener registry of the host, the targets of listeners
// and emissions, and the scripts that mirror registrations into a page and
// deliver an event to it.
//
// Threading: every member of `EventListenerRegistry` may be called from any
// thread; `mutex_` guards `webviews_`, `nextId_`, `retained_`, `sent_` and
// `nextList_` and is held for one update or look-up (an emission holds it
// while it hands its scripts over, which only queues them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "bridge/command.h"

namespace solvane {

struct ListenerTarget {
    enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
    Kind kind = Kind::Any;
    std::string label;  // every kind but Any and App

    // { kind: "Window", label: "main" }; failures carry the reader's text.
    static Result<ListenerTarget> fromJson(const Json& value);
    Json toJson() const;
};

// Whether a listener registered for `listener` receives an emission to `emission`.
bool targetMatches(const ListenerTarget& emission, const ListenerTarget& listener);

// Letters and digits of any script, "-", "/", ":" and "_"; the empty name is
// valid. Fails with "only alphanumeric, '-', '/', ':', '_' permitted for
// event names: <name>".
Result<void> checkEventName(std::string_view name);

using ListenerId = std::uint32_t;

class EventListenerRegistry {
public:
    // Records a listener of the web view and returns its new id.
    ListenerId listen(const std::string& webview, const std::string& event, ListenerTarget target, CallbackId handler);
    // Removes the listener with that id from the event, whichever web view holds it.
    void unlisten(const std::string& event, ListenerId id);
    // Drops every registration of a web view (its page navigated or reloaded).
    void forgetWebview(const std::string& webview);

    // Hands `deliver` the delivery script for each web view that has listeners
    // of `event` matching `target` (every listener when there is no target).
    // Every web view gets its script; the first failed hand-off is returned.
    // A web view's scripts run in the order they are handed over, so the list
    // of listener ids goes to it only when it differs from the last one it was
    // sent for the event; otherwise the script names that list by its number.
    using Deliver = std::function<Result<void>(const std::string& webview, std::string script)>;
    Result<void> emit(const std::string& event, const Json& payload, const std::optional<ListenerTarget>& target,
                      const Deliver& deliver) const;
    // The same with the payload as JSON text, for the listeners that `matches`
    // accepts.
    using Matches = std::function<bool(const ListenerTarget& listener)>;
    Result<void> emitJson(std::string_view event, std::string_view payloadJson, const Matches& matches,
                          const Deliver& deliver) const;
    // Whether any web view listens to `event` at all.
    bool hasListeners(std::string_view event) const;

    // An event of the host kept for the rest of the run: each listener of it
    // gets `payload` as it registers (the listen command delivers it).
    void retain(const std::string& event, Json payload);
    std::optional<Json> retained(std::string_view event) const;

    std::size_t size() const;

private:
    struct Listener {
        ListenerId id;
        ListenerTarget target;
        CallbackId handler;
    };
    using Events = std::map<std::string, std::vector<Listener>, std::less<>>;

    // The last list of ids each web view was sent for an event, and its number.
    struct SentList {
        std::uint64_t number = 0;
        std::vector<ListenerId> ids;
    };

    mutable std::mutex mutex_;  // guards webviews_, nextId_, retained_, sent_ and nextList_
    std::map<std::string, Events, std::less<>> webviews_;
    std::map<std::string, Json, std::less<>> retained_;
    mutable std::map<std::string, std::map<std::string, SentList, std::less<>>, std::less<>> sent_;
    mutable std::uint64_t nextList_ = 1;
    ListenerId nextId_ = 1;
};

namespace event_scripts {
// Creates the page's listener store and the event's entry where missing and
// defines the listener in it.
std::string storeListener(std::string_view event, ListenerId id, const ListenerTarget& target, CallbackId handler);
// The one delivery of an event to a page, for page events and the shell's
// notifications alike: calls the page's dispatch function (core.js) with the
// event, its payload (JSON text) and the ids of the listeners that get it.
std::string deliver(std::string_view event, std::string_view payloadJson, const std::vector<ListenerId>& ids);
// The same for a numbered list of ids: with `ids` the page keeps them under
// the number (the last list per event); without, it takes the list it kept
// under that number, or reaches nobody when it has none.
std::string deliverListed(std::string_view event, std::string_view payloadJson, std::uint64_t list,
                          const std::vector<ListenerId>* ids);
}  // namespace event_scripts

}  // namespace solvane
