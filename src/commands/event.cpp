// `plugin:event|…`: listen, unlisten, emit and emit_to. The registry records
// who listens; delivery evaluates one script per web view with matching
// listeners.
#include "bridge/events.h"
#include "commands/groups.h"

namespace solvane {
namespace {

Result<std::string> eventArg(const CommandArgs& args) {
    std::string event = TRY(args.required<std::string>("event"));
    TRY(checkEventName(event));
    return event;
}

Result<ListenerTarget> targetArg(const CommandArgs& args) {
    const Json value = TRY(args.required<Json>("target"));
    auto target = ListenerTarget::fromJson(value);
    if (!target) return args.invalid("target", target.error());
    return target;
}

// Hands each delivery script to its web view (main thread: the directory). A
// web view that is no longer there has nobody to deliver to.
auto deliverTo(const WindowDirectory* windows) {
    return [windows](const std::string& label, std::string script) -> Result<void> {
        if (auto webview = windows->webview(label)) return webview->evaluateScript(std::move(script));
        return {};
    };
}

}  // namespace

CommandGroup eventGroup(EventListenerRegistry& registry, const WindowDirectory& windows) {
    EventListenerRegistry* listeners = &registry;
    const WindowDirectory* directory = &windows;
    CommandGroup group = builtinGroup("event");
    group
        .on("listen",
            [listeners](Invocation& inv, const CommandArgs& args) -> HandlerResult {
                const std::string event = TRY(eventArg(args));
                ListenerTarget target = TRY(targetArg(args));
                const CallbackId handler = TRY(args.required<CallbackId>("handler"));
                const ListenerId id = listeners->listen(inv.request.webviewLabel, event, target, handler);
                // A listener the page does not hold would never be called: the
                // registration goes again and the page gets the hand-off's error.
                if (auto stored = inv.webview->evaluateScript(event_scripts::storeListener(event, id, target, handler));
                    !stored) {
                    listeners->unlisten(event, id);
                    return stored.takeError();
                }
                // What the host said before the page listened.
                if (auto payload = listeners->retained(event))
                    (void)inv.webview->evaluateScript(event_scripts::deliver(event, dumpJson(*payload), {id}));
                return id;
            })
        .on("unlisten",
            [listeners](Invocation&, const CommandArgs& args) -> HandlerResult {
                const std::string event = TRY(eventArg(args));
                listeners->unlisten(event, TRY(args.required<ListenerId>("eventId")));
                return nullptr;
            })
        // The payload is handed on as the text it came in: it is checked with
        // the request and never read here.
        .on("emit",
            [listeners, directory](Invocation&, const CommandArgs& args) -> HandlerResult {
                const std::string event = TRY(eventArg(args));
                const std::string_view payload = TRY(args.jsonText("payload")).value_or("null");
                TRY(listeners->emitJson(
                    event, payload, [](const ListenerTarget&) { return true; }, deliverTo(directory)));
                return nullptr;
            })
        .on("emit_to", [listeners, directory](Invocation&, const CommandArgs& args) -> HandlerResult {
            const ListenerTarget target = TRY(targetArg(args));
            const std::string event = TRY(eventArg(args));
            const std::string_view payload = TRY(args.jsonText("payload")).value_or("null");
            TRY(listeners->emitJson(
                event, payload, [&](const ListenerTarget& listener) { return targetMatches(target, listener); },
                deliverTo(directory)));
            return nullptr;
        });
    return group;
}

}  // namespace solvane
