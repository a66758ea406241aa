// The injected page scripts, run in the real JavaScript engine (the one the
// web view embeds) with a small stand-in for the browser's globals.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "bridge/events.h"
#include "bridge/invoke_key.h"
#include "bridge/page_scripts.h"
#include "platform/page_drops.h"

using namespace solvane;

namespace {

// Browser globals the scripts use; `fetch` and `ipc` record what they get.
constexpr const char* kBrowserStandIn = R"JS(
var window = globalThis;
var sent = [], posted = [], warnings = [], intervals = [];
var console = { warn: (...a) => warnings.push(a.join(' ')), error: () => {}, log: () => {} };
var crypto = {
  getRandomValues: (a) => { for (let i = 0; i < a.length; i++) a[i] = Math.floor(Math.random() * 4294967296); return a }
};
window.crypto = crypto;
class HTMLElement {}
var document = { listeners: {}, addEventListener(type, fn) { this.listeners[type] = fn } };
function setInterval(fn, ms) { intervals.push({ fn, ms }); return intervals.length }
function clearInterval(id) { intervals[id - 1].cleared = true }
class Headers {
  constructor(init) { this.map = new Map(); for (const k in (init || {})) this.set(k, init[k]) }
  set(k, v) { this.map.set(k.toLowerCase(), String(v)) }
  get(k) { return this.map.has(k.toLowerCase()) ? this.map.get(k.toLowerCase()) : null }
}
var fetchMode = 'ok', fetchReply = null;
function fetch(url, init) {
  sent.push({ url, method: init.method, headers: init.headers, body: init.body });
  if (fetchMode === 'fail') return Promise.reject(new TypeError('Load failed'));
  return Promise.resolve(fetchReply);
}
function jsonReply(ok, value) {
  const headers = new Headers({ 'Bridge-Response': ok ? 'ok' : 'error', 'Content-Type': 'application/json' });
  return { headers, json: () => Promise.resolve(value), text: () => Promise.resolve(''),
           arrayBuffer: () => Promise.resolve(null) };
}
window.ipc = Object.freeze({ postMessage: (s) => posted.push(s) });
)JS";

class Engine {
public:
    Engine() : context_(jsc_context_new()) { run(kBrowserStandIn); }
    ~Engine() { g_object_unref(context_); }

    // Evaluates `code`; returns its value as text, or "EXCEPTION: ...".
    std::string run(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
        std::string out;
        // The exception belongs to the context, so its name and message are copied before it is
        // cleared and it is not released here. Without the clearing, the next run would report
        // this exception again.
        if (JSCException* e = jsc_context_get_exception(context_)) {
            out = std::string("EXCEPTION: ") + jsc_exception_get_name(e) + ": " + jsc_exception_get_message(e);
            jsc_context_clear_exception(context_);
        } else {
            // JavaScript's own text conversion applies: the number 1 gives "1", a missing value
            // "undefined", and an array its items joined by commas. The returned text is a fresh
            // allocation and is freed once copied.
            char* text = jsc_value_to_string(value);
            out = text ? text : "";
            g_free(text);
        }
        // The evaluation hands over a reference in both branches, so it is released after either
        // one.
        g_object_unref(value);
        return out;
    }

private:
    JSCContext* context_;
};

// Builds an engine in the state a page has after injection: the sender script is filled in with a
// fixed key and the system's name, then all initialization scripts run in the order given, in one
// context. The key is fixed so that tests can look for it in what the page sends.
std::unique_ptr<Engine> injected(const std::string& os) {
    auto engine = std::make_unique<Engine>();
    const InvokeKey key("0123456789abcdefghij");
    auto sender = prepareBridgeScript(scripts::senderTemplate(), key, os);
    EXPECT_TRUE(sender.ok());
    // Any name other than "windows" gets the Linux traits.
    PageScriptSettings settings{.platform = os == "windows" ? platform::kWindowsTraits : platform::kLinuxTraits};
    for (const auto& script : initializationScripts(settings, *sender)) {
        const std::string r = engine->run(script);
        // Searching backwards from position 0 makes this a test of the prefix alone, so a script
        // whose value merely contains the word would pass. The start of the script is printed to
        // show which one failed.
        EXPECT_EQ(r.rfind("EXCEPTION", 0), std::string::npos) << r << "\nin:\n" << script.substr(0, 200);
    }
    return engine;
}

}  // namespace

// Reads property descriptors instead of trying to assign, since an assignment to a read-only
// property fails silently outside strict mode.
TEST(PageScripts, DefineEveryNameReadOnlyAndHidden) {
    auto js = injected("windows");
    EXPECT_EQ(js->run("window.isBridgeHost"), "true");
    for (const char* name : {"postMessage", "metadata", "__BRIDGE_PATTERN__", "ipc", "convertFileSrc",
                             "transformCallback", "unregisterCallback", "runCallback", "callbacks", "invoke"}) {
        const std::string d =
            "Object.getOwnPropertyDescriptor(window.__BRIDGE_INTERNALS__, '" + std::string(name) + "')";
        // Comes before the flags are read, because reading a flag of an undefined descriptor would
        // itself raise an exception.
        EXPECT_EQ(js->run(d + " !== undefined"), "true") << name;
        // The three flags are joined with "or", so "false" means that none of them is set.
        EXPECT_EQ(js->run(d + ".writable || " + d + ".enumerable || " + d + ".configurable"), "false") << name;
    }
    // Object.keys lists only enumerable names, so plugins is the one name a page sees when it
    // lists the object.
    EXPECT_EQ(js->run("Object.keys(window.__BRIDGE_INTERNALS__).join(',')"), "plugins");
    // The third character picks the expected type: 'i' in "__internal..." means a function, 'B' in
    // "__BRIDGE..." an object. Reading .value also requires a plain data property, since an
    // accessor has no value.
    for (const char* global : {"__internal_unstable_listeners_function_id__", "__BRIDGE_EVENT_PLUGIN_INTERNALS__"})
        EXPECT_EQ(js->run("typeof Object.getOwnPropertyDescriptor(window, '" + std::string(global) + "').value"),
                  std::string(global)[2] == 'i' ? "function" : "object");
    EXPECT_EQ(js->run("typeof window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener"), "function");
    EXPECT_EQ(js->run("JSON.stringify(window.__BRIDGE_INTERNALS__.metadata)"),
              "{\"currentWindow\":{\"label\":\"main\"},\"currentWebview\":{\"label\":\"main\"}}");
    // Two answers in one string: the JSON text followed directly by the result of isFrozen, hence
    // the "true" after the closing brace.
    EXPECT_EQ(js->run("JSON.stringify(window.__BRIDGE_INTERNALS__.__BRIDGE_PATTERN__) + "
                      "Object.isFrozen(window.__BRIDGE_INTERNALS__.__BRIDGE_PATTERN__)"),
              "{\"pattern\":\"brownfield\"}true");
    EXPECT_EQ(js->run("Object.isFrozen(window.__BRIDGE_INTERNALS__.ipc)"), "true");
    EXPECT_EQ(js->run("typeof document.listeners.mousedown"), "function");
    EXPECT_EQ(js->run("Object.isFrozen(Object.prototype)"), "false");
}

TEST(PageScripts, PlatformUrlFormsAndPathConstants) {
    auto windows = injected("windows");
    // The whole command is encoded as a single path component, so ':' becomes %3A and '|' becomes
    // %7C. On Windows the scheme name moves into an http host name; on Linux it stays a scheme of
    // its own.
    EXPECT_EQ(windows->run("window.__BRIDGE_INTERNALS__.convertFileSrc('plugin:updater|check', 'ipc')"),
              "http://ipc.localhost/plugin%3Aupdater%7Ccheck");
    // With no second argument the scheme is asset. The four backslashes are two in the script and
    // one in the path, C:\a b.png, which appears as %5C, with the space as %20.
    EXPECT_EQ(windows->run("window.__BRIDGE_INTERNALS__.convertFileSrc('C:\\\\a b.png')"),
              "http://asset.localhost/C%3A%5Ca%20b.png");
    EXPECT_EQ(windows->run("JSON.stringify(window.__BRIDGE_INTERNALS__.plugins.path)"),
              "{\"sep\":\"\\\\\",\"delimiter\":\";\"}");
    auto linux = injected("linux");
    EXPECT_EQ(linux->run("window.__BRIDGE_INTERNALS__.convertFileSrc('plugin:updater|check', 'ipc')"),
              "ipc://localhost/plugin%3Aupdater%7Ccheck");
    EXPECT_EQ(linux->run("JSON.stringify(window.__BRIDGE_INTERNALS__.plugins.path)"),
              "{\"sep\":\"/\",\"delimiter\":\":\"}");
}

// Follows one document through both transports. The calls are cumulative: sent and posted are not
// emptied, so later indexes and totals count everything before them.
TEST(PageScripts, InvokeOverTheCustomSchemeThenFallsBackToPostMessage) {
    auto js = injected("windows");
    js->run(
        "fetchReply = jsonReply(true, {answer: 42}); var result;"
        "window.__BRIDGE_INTERNALS__.invoke('plugin:app|version', {a: new Uint8Array([1, 2]), m: new Map([['k', 1]])},"
        " {headers: {'X-Extra': 'x', 'Bridge-Callback': 'forged'}}).then((r) => { result = r })");
    EXPECT_EQ(js->run("sent.length"), "1");
    EXPECT_EQ(js->run("sent[0].url"), "http://ipc.localhost/plugin%3Aapp%7Cversion");
    EXPECT_EQ(js->run("sent[0].method"), "POST");
    EXPECT_EQ(js->run("sent[0].body"), "{\"a\":[1,2],\"m\":{\"k\":1}}");
    EXPECT_EQ(js->run("sent[0].headers.get('Content-Type')"), "application/json");
    EXPECT_EQ(js->run("sent[0].headers.get('Bridge-Invoke-Key')"), "0123456789abcdefghij");
    EXPECT_EQ(js->run("sent[0].headers.get('X-Extra')"), "x");
    // A caller may add headers but not replace the bridge's own. The real id is drawn at random,
    // so the test asks only that the forged text did not get through.
    EXPECT_EQ(js->run("String(sent[0].headers.get('Bridge-Callback')) !== 'forged'"), "true");
    // The promise's handlers have run by now, because the engine works off pending promise jobs
    // when the outer evaluation ends. Reading result inside the same run would have been too
    // early.
    EXPECT_EQ(js->run("JSON.stringify(result)"), "{\"answer\":42}");
    // The callbacks held for the call are released once the reply arrives; otherwise each invoke
    // would leave entries behind.
    EXPECT_EQ(js->run("window.__BRIDGE_INTERNALS__.callbacks.size"), "0");

    // Bytes payloads go unchanged as octet-stream.
    js->run("window.__BRIDGE_INTERNALS__.invoke('plugin:x|y', [1, 2, 3])");
    EXPECT_EQ(js->run("sent[1].headers.get('Content-Type') + ' ' + sent[1].body"), "application/octet-stream 1,2,3");

    // A failing scheme switches this document to post-message for good.
    js->run("fetchMode = 'fail'; window.__BRIDGE_INTERNALS__.invoke('plugin:app|name', {b: new Uint8Array([9])})");
    EXPECT_EQ(js->run("warnings.length"), "1");
    EXPECT_EQ(js->run("posted.length"), "1");
    // The message is checked by fragments because it also carries callback ids that differ from
    // run to run.
    const std::string message = js->run("posted[0]");
    EXPECT_NE(message.find("\"cmd\":\"plugin:app|name\""), std::string::npos) << message;
    EXPECT_NE(message.find("\"payload\":{\"b\":[9]}"), std::string::npos) << message;
    EXPECT_NE(message.find("\"customProtocolIpcBlocked\":true"), std::string::npos) << message;
    // A posted message has no headers, so the key travels inside the message itself.
    EXPECT_NE(message.find("\"__BRIDGE_INVOKE_KEY__\":\"0123456789abcdefghij\""), std::string::npos) << message;
    js->run("window.__BRIDGE_INTERNALS__.invoke('plugin:app|name')");
    // Three fetches were tried: two that worked and the one that failed. The last invoke adds only
    // a posted message, although fetchMode is still 'fail'; a new attempt at the scheme would have
    // made it 4.
    EXPECT_EQ(js->run("sent.length + ' ' + posted.length"), "3 2");
}

TEST(PageScripts, CallbacksErrorsAndEventDispatch) {
    auto js = injected("windows");
    // The reply's Bridge-Response header is 'error', and that alone turns the answer into a
    // rejection: the fetch itself succeeds.
    js->run(
        "fetchReply = jsonReply(false, 'Command x not allowed by ACL'); var failure;"
        "window.__BRIDGE_INTERNALS__.invoke('plugin:x|y').catch((e) => { failure = e })");
    EXPECT_EQ(js->run("failure"), "Command x not allowed by ACL");
    // Running an id nobody holds must warn with that id and not throw. It is the first warning, so
    // the refused command above gave none.
    js->run("window.__BRIDGE_INTERNALS__.runCallback(12345, 1)");
    EXPECT_NE(js->run("warnings[0]").find("12345"), std::string::npos);

    // Two listeners of one event: each handler sees its own id at call time.
    js->run(R"(var seen = [];
      const h1 = window.__BRIDGE_INTERNALS__.transformCallback((e) => seen.push('h1:' + e.id + ':' + e.payload));
      const h2 = window.__BRIDGE_INTERNALS__.transformCallback((e) => seen.push('h2:' + e.id));
      window.__internal_unstable_listeners_object_id__ = Object.create(null);
      window.__internal_unstable_listeners_object_id__['ready'] = Object.create(null);
      window.__internal_unstable_listeners_object_id__['ready'][3] = { target: { kind: 'Any' }, handlerId: h1 };
      window.__internal_unstable_listeners_object_id__['ready'][4] = { target: { kind: 'Any' }, handlerId: h2 };
      window.__internal_unstable_listeners_function_id__({ event: 'ready', payload: 'p' }, [3, 4, 9]);
      window.__internal_unstable_listeners_function_id__({ event: 'other', payload: 'p' }, [3]);)");
    // Id 9 has no entry and is passed over, and the event 'other' has no listeners at all, so
    // neither adds anything nor throws.
    EXPECT_EQ(js->run("seen.join(',')"), "h1:3:p,h2:4");
    js->run("window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener('ready', 4)");
    // Removing listener 4 also releases its callback h2, leaving only h1. The refused invoke has
    // released its own callbacks too, or the count would be higher.
    EXPECT_EQ(js->run("window.__BRIDGE_INTERNALS__.callbacks.size"), "1");
    // Removing an id that was not registered raises a TypeError, and callers can meet it, so the
    // behaviour is pinned here.
    EXPECT_EQ(js->run("window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener('ready', 99)")
                  .rfind("EXCEPTION: TypeError", 0),
              0u);
}

// The host's own event scripts run against the page's functions: what they
// store and what a delivery reaches.
TEST(PageScripts, TheHostsEventScriptsStoreListenersAndDeliverInOrder) {
    auto js = injected("linux");
    // Each handler records its number, the event's id and the payload at the moment of the call,
    // and keeps the event object itself for the identity check further down. h holds the callback
    // ids, not the functions.
    js->run(R"(var seen = [], objects = [];
      const internals = window.__BRIDGE_INTERNALS__;
      var h = [1, 2, 3].map((n) => internals.transformCallback((e) => {
        seen.push(n + ':' + e.id + ':' + JSON.stringify(e.payload));
        objects.push(e);
      }));)");
    // Callback ids are drawn in the page, so they are read back from it. The index starts at 0
    // while the recorded numbers start at 1: handler(0) is the one that writes "1:".
    const auto handler = [&](int i) {
        return static_cast<CallbackId>(std::stoul(js->run("h[" + std::to_string(i) + "]")));
    };
    ListenerTarget window{ListenerTarget::Kind::Window, "main"};
    js->run(event_scripts::storeListener("ready", 5, {}, handler(0)));
    js->run(event_scripts::storeListener("ready", 7, window, handler(1)));
    js->run(event_scripts::storeListener("other:x", 8, {}, handler(2)));
    // Without a prototype, an event named like a built-in member, such as "constructor", finds no
    // inherited entry.
    EXPECT_EQ(js->run("Object.getPrototypeOf(window.__internal_unstable_listeners_object_id__) === null && "
                      "Object.getPrototypeOf(window.__internal_unstable_listeners_object_id__.ready) === null"),
              "true");
    // The entry cannot be changed or listed, but it stays configurable, without which it could not
    // be deleted when its listener goes.
    EXPECT_EQ(js->run("JSON.stringify(Object.getOwnPropertyDescriptor(window.__internal_unstable_listeners_object_id__."
                      "ready, 7))"),
              R"({"value":{"target":{"kind":"Window","label":"main"},"handlerId":)" + std::to_string(handler(1)) +
                  R"(},"writable":false,"enumerable":false,"configurable":true})");

    // In the order given; an id the store does not hold is passed over; one
    // object for the whole delivery; a payload with text that needs escaping.
    EXPECT_EQ(js->run(event_scripts::deliver("ready", R"({"t":"a\"b\u00e9\n","n":[1,2.5e3]})", {7, 6, 5})),
              "undefined");
    // Ids 7, 6, 5 give handler 2 and then handler 1, with nothing for 6. The payload is read as
    // data: 2.5e3 arrives as the number 2500 and the escaped letter as é.
    EXPECT_EQ(js->run("seen.join(' ')"), R"(2:7:{"t":"a\"bé\n","n":[1,2500]} 1:5:{"t":"a\"bé\n","n":[1,2500]})");
    // Gives "ready" only if both handlers got the same object, and "false" otherwise. As the
    // object is shared, its id changes between calls, which is why the handlers above note the id
    // at once.
    EXPECT_EQ(js->run("objects[0] === objects[1] && objects[0].event"), "ready");

    // A listener whose callback goes during the delivery is not called; the
    // page hears of it as of any callback that is gone.
    js->run(
        "seen.length = 0; internals.callbacks.set(h[1], () => { internals.unregisterCallback(h[0]); seen.push('2') })");
    // Listener 7 runs first and unregisters the callback of listener 5, so the order of the ids
    // matters here.
    js->run(event_scripts::deliver("ready", "null", {7, 5}));
    EXPECT_EQ(js->run("seen.join(' ')"), "2");
    EXPECT_NE(js->run("warnings[warnings.length - 1]").find(std::to_string(handler(0))), std::string::npos);
    js->run(event_scripts::deliver("missing", "1", {5}));  // no entry: nothing
    EXPECT_EQ(js->run("seen.length"), "1");

    // Numbered lists: kept per event when sent, taken when named; a number
    // the page does not hold (a list sent to another document) reaches nobody.
    js->run("seen.length = 0; internals.callbacks.set(h[1], (e) => seen.push('2:' + e.payload))");
    // Listener 5 is still stored but its callback is gone since the delivery above, so only
    // handler 2 can answer for this list.
    const std::vector<ListenerId> ids{7, 5};
    struct Step {
        std::string script;
        std::string seen;
    };
    // The steps build on each other. The first sends list 4 with its ids, and later ones name 4
    // alone. Number 5 under another event and number 3 under "ready" find nothing, and neither
    // disturbs list 4, as the last step shows.
    const std::vector<Step> steps = {
        {event_scripts::deliverListed("ready", "1", 4, &ids), "2:1"},
        {event_scripts::deliverListed("ready", "2", 4, nullptr), "2:2"},
        {event_scripts::deliverListed("other:x", "3", 5, nullptr), ""},  // another event's number
        {event_scripts::deliverListed("ready", "4", 3, nullptr), ""},    // an older number
        {event_scripts::deliver("ready", "5", {7}), "2:5"},              // ids of its own keep the list
        {event_scripts::deliverListed("ready", "6", 4, nullptr), "2:6"},
    };
    for (const auto& step : steps) {
        // Only the record is emptied between steps; the lists the page has stored remain.
        js->run("seen.length = 0");
        js->run(step.script);
        EXPECT_EQ(js->run("seen.join(' ')"), step.seen) << step.script;
    }
}

TEST(PageScripts, ACallbackIdIsNeverOneThatIsHeld) {
    auto js = injected("linux");
    // The random source repeats itself: 7, 7, 7, 8, then 7 again once 7 is free.
    js->run(R"(var draws = [7, 7, 7, 8, 7];
      window.crypto.getRandomValues = (a) => { a[0] = draws.shift(); return a };
      var first = window.__BRIDGE_INTERNALS__.transformCallback(() => 'first');
      var second = window.__BRIDGE_INTERNALS__.transformCallback(() => 'second');)");
    // The first callback takes 7. The second draws 7 twice more, finds it held each time, and
    // settles on 8.
    EXPECT_EQ(js->run("first + ',' + second"), "7,8");
    EXPECT_EQ(js->run("window.__BRIDGE_INTERNALS__.callbacks.get(7)()"), "first");  // not replaced
    js->run("window.__BRIDGE_INTERNALS__.unregisterCallback(7)");
    // The fifth draw is 7 again, accepted now because that id was released.
    EXPECT_EQ(js->run("window.__BRIDGE_INTERNALS__.transformCallback(() => 'third')"), "7");
}

TEST(PageScripts, DragRegions) {
    auto js = injected("windows");
    // click calls the stored mousedown listener with a path from the clicked element outwards. If
    // the default action was prevented it returns the command name, the part of the request's
    // address after the encoded '|', or 'queued' when no request was made yet. An untouched event
    // gives 'none'.
    js->run(R"(var invoked = [];
      const internals = window.__BRIDGE_INTERNALS__;
      class El extends HTMLElement {
        constructor(tag, attrs) { super(); this.tagName = tag; this.attrs = attrs || {} }
        hasAttribute(n) { return n in this.attrs }
        getAttribute(n) { return n in this.attrs ? this.attrs[n] : null }
      }
      function click(path, detail, button) {
        let prevented = false;
        const ev = { button: button || 0, detail, target: path[0], composedPath: () => path,
                     preventDefault() { prevented = true }, stopImmediatePropagation() {} };
        sent.length = 0;
        fetchReply = jsonReply(true, null);
        document.listeners.mousedown(ev);
        return prevented ? (sent[0] ? sent[0].url.split('%7C')[1] : 'queued') : 'none';
      })");
    // The number after the path is the click count: 1 drags, 2 toggles maximizing, 3 does nothing,
    // and button 2 is ignored. An empty attribute covers only the element itself, while 'deep'
    // covers children too, unless a child is clickable (a BUTTON or role button). A tabindex of -1
    // does not make it clickable. 'false' on a child ends the search, and an unknown value such as
    // 'maybe' is passed over.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"click([new El('DIV', {'data-bridge-drag-region': ''})], 1)", "start_dragging"},
        {"click([new El('DIV', {'data-bridge-drag-region': 'true'})], 2)", "internal_toggle_maximize"},
        {"click([new El('DIV', {'data-bridge-drag-region': ''})], 3)", "none"},
        {"click([new El('DIV', {'data-bridge-drag-region': ''})], 1, 2)", "none"},
        {"click([new El('SPAN'), new El('DIV', {'data-bridge-drag-region': ''})], 1)", "none"},
        {"click([new El('SPAN'), new El('DIV', {'data-bridge-drag-region': 'deep'})], 1)", "start_dragging"},
        {"click([new El('BUTTON'), new El('DIV', {'data-bridge-drag-region': 'deep'})], 1)", "none"},
        {"click([new El('SPAN', {role: 'button'}), new El('DIV', {'data-bridge-drag-region': 'deep'})], 1)", "none"},
        {"click([new El('SPAN', {tabindex: '-1'}), new El('DIV', {'data-bridge-drag-region': 'deep'})], 1)",
         "start_dragging"},
        {"click([new El('SPAN', {'data-bridge-drag-region': 'false'}), new El('DIV', {'data-bridge-drag-region': "
         "'deep'})], 1)",
         "none"},
        {"click([new El('SPAN', {'data-bridge-drag-region': 'maybe'}), new El('DIV', {'data-bridge-drag-region': "
         "'deep'})], 1)",
         "start_dragging"},
        {"click([new El('DIV')], 1)", "none"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(js->run(code), expected) << code;
}

// The page script through which the Windows runtime's drops reach the host,
// driven with drag events as the runtime raises them in the page.
TEST(PageScripts, OutsideDragsOfFilesArePostedAndTakenFromThePage) {
    // A bare engine without the bridge scripts, since the drop script needs only the few globals
    // set up next.
    Engine js;
    js.run(R"(var listeners = {}, messages = [];
      window.addEventListener = (type, fn, options) => { listeners[type] = { fn, capture: options.capture } };
      window.devicePixelRatio = 1.5;
      window.chrome = { webview: {
        postMessage(text) { messages.push(text.replace('\u0001', '^')) },
        postMessageWithAdditionalObjects(text, objects) {
          messages.push(text.replace('\u0001', '^') + ' +' + objects.map((f) => f.name).join(','))
        } } };
      function drag(type, x, y, types, files) {
        const ev = { clientX: x, clientY: y, prevented: false, stopped: false,
                     dataTransfer: { types, files, dropEffect: 'move' },
                     preventDefault() { this.prevented = true }, stopImmediatePropagation() { this.stopped = true } };
        listeners[type].fn(ev);
        return (ev.prevented && ev.stopped ? 'taken' : 'left') + ' ' + ev.dataTransfer.dropEffect;
      }
      var F = ['Files'], T = ['text/plain'];)");
    // Wrapped in a function so the script's own names stay out of the globals. It must load
    // cleanly, as every step below calls the listeners it adds.
    ASSERT_EQ(js.run("(function () {\n" + platform::pageDropScript("feed") + "\n})()"), "undefined");
    // Sorting makes the check independent of the order of registration. The capture flag lets the
    // script see a drop before the page's own elements do.
    EXPECT_EQ(js.run("Object.keys(listeners).sort().join() + ' ' + listeners.drop.capture"),
              "dragend,dragenter,dragleave,dragover,dragstart,drop true");

    struct Step {
        const char* name;
        const char* code;    // expressions, separated by commas
        const char* answer;  // what the last one's event was left with
        const char* posted;  // the messages it posted, joined by '|'
    };
    // One continuous drag history, so the order of the steps matters. Positions are multiplied by
    // the ratio 1.5 and rounded: 10, 20 becomes 15, 30, and 11 becomes 16.5 and then 17. The two
    // enters are matched by two leaves, and only the second leave is posted. Among the accepted
    // drags, dragover alone changes the effect: 'copy' for files, 'none' for text.
    const Step steps[] = {
        {"files enter: the position in the web view's pixels", "drag('dragenter', 10, 20, F)", "taken move",
         "^solvane-drop feed enter 15 30"},
        {"over where it entered: nothing new", "drag('dragover', 10, 20, F)", "taken copy", ""},
        {"over elsewhere", "drag('dragover', 11, 20, F)", "taken copy", "^solvane-drop feed over 17 30"},
        {"into a child element", "drag('dragenter', 11, 20, F)", "taken move", ""},
        {"out of the child: still in the page", "drag('dragleave', 11, 20, F)", "taken move", ""},
        {"out of the page", "drag('dragleave', 0, 0, F)", "taken move", "^solvane-drop feed leave"},
        {"back and dropped: the files go along",
         "drag('dragenter', 2, 2, F), drag('drop', 2, 2, F, [{name: 'a'}, {name: 'b'}])", "taken move",
         "^solvane-drop feed enter 3 3|^solvane-drop feed drop 3 3 +a,b"},
        {"a text from outside: refused, nothing posted", "drag('dragenter', 5, 5, T), drag('dragover', 5, 5, T)",
         "taken none", ""},
        {"a text dropped all the same: no default action, nothing posted", "drag('drop', 5, 5, T)", "taken move", ""},
        {"the page's own drag is its own", "listeners.dragstart.fn({}), drag('dragover', 5, 5, F)", "left move", ""},
        {"and its drop", "drag('drop', 5, 5, F, [])", "left move", ""},
        {"after it ends, outside drags are ours again", "listeners.dragend.fn({}), drag('dragenter', 4, 4, F)",
         "taken move", "^solvane-drop feed enter 6 6"},
    };
    for (const auto& step : steps) {
        js.run("messages.length = 0");
        // The expressions become items of an array, which runs them from left to right, and the
        // loop keeps the last one's answer. An earlier item such as the dragstart call only
        // prepares the state.
        const std::string answer =
            js.run("(() => { let r; for (const s of [" + std::string(step.code) + "]) r = s; return r })()");
        EXPECT_EQ(answer, step.answer) << step.name;
        // All messages of the step are compared, so an unexpected extra one fails as well; an
        // empty string means none was posted.
        EXPECT_EQ(js.run("messages.join('|')"), step.posted) << step.name;
    }
}

TEST(PageScripts, TheDropScriptDoesNothingWithoutTheRuntimesMessages) {
    Engine js;
    // The runtime object is present but lacks postMessageWithAdditionalObjects, the call that
    // carries the files along with a drop.
    js.run(
        "var added = 0; window.addEventListener = () => { added++ }; window.chrome = { webview: { postMessage() {} } "
        "};");
    // The expression after the script is the counter, so the result is the number of listeners
    // added; an exception while loading would show up as text instead of "0".
    EXPECT_EQ(js.run("(function () {\n" + platform::pageDropScript("feed") + "\n})(); added"), "0");
}
