// Page events: the name rule, target matching, the registry and its scripts;
// the shell's own notifications, their payloads and their delivery.
#include <gtest/gtest.h>

#include <map>

#include "base/utf8.h"
#include "bridge/events.h"
#include "bridge/shell_events.h"
#include "bridge_fixture.h"

using namespace solvane;

namespace {
// Any and App name no label, so the label may be left out for them; Window, Webview, WebviewWindow
// and AnyLabel need theirs passed, or they would be compared by an empty one.
ListenerTarget target(ListenerTarget::Kind kind, std::string label = "") {
    return {kind, std::move(label)};
}
}  // namespace

// Accepted names include the empty one and letters or digits of any script, since the rule is not
// limited to ASCII.
TEST(Events, NameRule) {
    // Letters beyond the basic plane (U+1D400, U+20000) pass on every system.
    for (const char* good :
         {"", "update-available", "a/b:c_d", "épisode", "第3話", "x9", "\xF0\x9D\x90\x80", "\xF0\xA0\x80\x80"})
        EXPECT_TRUE(checkEventName(good).ok()) << good;
    // Space, both quotes and the dot are refused although each is plain ASCII; "\xFF" is refused
    // as a byte that is not valid UTF-8, so it stands for no letter at all.
    for (const char* bad : {"a b", "a'b", "a.b", "a\"b", "\xFF"}) {
        auto r = checkEventName(bad);
        ASSERT_FALSE(r.ok()) << bad;
        // Only the fixed start of the message is compared here, because the refused name follows
        // it; the whole text is pinned once below, with "a b" at its end.
        EXPECT_TRUE(r.error().starts_with("only alphanumeric, '-', '/', ':', '_' permitted for event names: "));
    }
    EXPECT_EQ(checkEventName("a b").error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
}

TEST(Events, EmitToMatchesTheTable) {
    using K = ListenerTarget::Kind;
    // One listener of each kind, plus a Window listener with another label that no emission in the
    // table may reach.
    const std::map<std::string, ListenerTarget> listeners = {
        {"any", target(K::Any)},
        {"anyLabelMain", target(K::AnyLabel, "main")},
        {"windowMain", target(K::Window, "main")},
        {"webviewMain", target(K::Webview, "main")},
        {"webviewWindowMain", target(K::WebviewWindow, "main")},
        {"windowOther", target(K::Window, "other")},
        {"app", target(K::App)},
    };
    struct Case {
        ListenerTarget emission;
        std::set<std::string> reached;
    };
    // A labelled emission reaches listeners of its own kind and label, AnyLabel listeners with
    // that label, and Any listeners. An emission to Any reaches Any listeners alone; it is not a
    // broadcast. A broadcast is an emission with no target, std::nullopt in the registry test
    // below.
    const std::vector<Case> cases = {
        {target(K::Window, "main"), {"any", "anyLabelMain", "windowMain"}},
        {target(K::Webview, "main"), {"any", "anyLabelMain", "webviewMain"}},
        {target(K::WebviewWindow, "main"), {"any", "anyLabelMain", "webviewWindowMain"}},
        {target(K::AnyLabel, "main"), {"any", "anyLabelMain", "windowMain", "webviewMain", "webviewWindowMain"}},
        {target(K::App), {"any", "app"}},
        {target(K::Any), {"any"}},
    };
    // Each emission is tried against all seven listeners and the sets are compared whole, so one
    // listener too many fails just as one too few does.
    for (const auto& c : cases) {
        std::set<std::string> reached;
        for (const auto& [name, listener] : listeners)
            if (targetMatches(c.emission, listener)) reached.insert(name);
        EXPECT_EQ(reached, c.reached) << c.emission.toJson().dump();
    }
}

TEST(Events, TargetsFromJson) {
    EXPECT_EQ(ListenerTarget::fromJson({{"kind", "Window"}, {"label", "main"}})->toJson().dump(),
              R"({"kind":"Window","label":"main"})");
    EXPECT_EQ(ListenerTarget::fromJson({{"kind", "Any"}})->toJson().dump(), R"({"kind":"Any"})");
    // The label is required for Window, while the Any case above is accepted without one and
    // writes none back.
    EXPECT_EQ(ListenerTarget::fromJson({{"kind", "Window"}}).error(), "missing field `label`");
    EXPECT_EQ(ListenerTarget::fromJson({{"kind", "Tab"}}).error(),
              "unknown variant `Tab`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
    // A bare string is refused even when it spells a valid kind: the target has to be an object.
    EXPECT_FALSE(ListenerTarget::fromJson("Window").ok());
}

// One registry lives through the whole test and its list numbers run on from step to step, so the
// order of the emissions matters: adding, removing or moving one shifts the numbers expected after
// it.
TEST(Events, RegistryDeliversOneScriptPerWebview) {
    using K = ListenerTarget::Kind;
    EventListenerRegistry registry;
    const ListenerId first = registry.listen("main", "ready", target(K::Any), 10);
    const ListenerId second = registry.listen("main", "ready", target(K::Window, "main"), 11);
    const ListenerId other = registry.listen("side", "ready", target(K::Webview, "side"), 12);
    // Listens in main to a different event, so its id must be missing from the lists expected for
    // "ready".
    registry.listen("main", "other-event", target(K::Any), 13);

    std::map<std::string, std::string> scripts;
    // Keeps the latest script of each web view. A second script for the same web view would
    // overwrite the first, so the exact text expected below, with both ids in it, shows that they
    // travelled together.
    const auto collect = [&](const std::string& webview, std::string script) -> Result<void> {
        scripts[webview] = std::move(script);
        return {};
    };
    // With no target nothing is filtered out: main's Any and Window listeners and side's Webview
    // listener are all reached.
    ASSERT_TRUE(registry.emit("ready", Json{{"n", 1}}, std::nullopt, collect).ok());
    ASSERT_EQ(scripts.size(), 2u);
    const std::string both = std::to_string(first) + "," + std::to_string(second);
    EXPECT_EQ(scripts["main"],
              "window.__BRIDGE_INTERNALS__.deliverEvent({\"event\":\"ready\",\"payload\":{\"n\":1},"
              "\"list\":1,\"ids\":[" +
                  both + "]})");
    // List numbers are shared by the web views: main's list took 1, so side's first list is 2.
    EXPECT_EQ(scripts["side"],
              "window.__BRIDGE_INTERNALS__.deliverEvent({\"event\":\"ready\",\"payload\":{\"n\":1},"
              "\"list\":2,\"ids\":[" +
                  std::to_string(other) + "]})");

    // Each web view is sent a list of ids only when it is not the last one it
    // was sent for the event; the same list is named by its number.
    const auto tail = [](const std::string& script) { return script.substr(script.find(",\"list\":")); };
    struct Step {
        const char* name;
        std::function<void()> before;
        std::optional<ListenerTarget> target;
        std::string mainTail;  // what main's script ends with
    };
    // Only the last list sent is remembered. Both listeners match the first two steps, so list 1
    // is named without ids. App matches only the Any listener, giving list 3. The full set then
    // differs from list 3 and gets number 4, although list 1 had the same ids; after the unlisten,
    // list 5 repeats the ids of list 3. Side takes no number here: it is either not matched or
    // still on list 2.
    const std::vector<Step> steps = {
        {"the same listeners again", {}, std::nullopt, ",\"list\":1})"},
        {"a target they all match", {}, target(K::Window, "main"), ",\"list\":1})"},
        {"a target only one matches", {}, target(K::App), ",\"list\":3,\"ids\":[" + std::to_string(first) + "]})"},
        {"all of them after one", {}, std::nullopt, ",\"list\":4,\"ids\":[" + both + "]})"},
        {"one gone", [&] { registry.unlisten("ready", second); }, std::nullopt,
         ",\"list\":5,\"ids\":[" + std::to_string(first) + "]})"},
    };
    // The scripts are cleared before each emission, so finding one for main proves a fresh
    // delivery and not a leftover of the step before.
    for (const auto& step : steps) {
        if (step.before) step.before();
        scripts.clear();
        ASSERT_TRUE(registry.emit("ready", nullptr, step.target, collect).ok()) << step.name;
        ASSERT_TRUE(scripts.contains("main")) << step.name;
        EXPECT_EQ(tail(scripts["main"]), step.mainTail) << step.name;
    }
    // A new document (its registrations dropped) is sent its lists again.
    registry.forgetWebview("main");
    // The new document has never seen list 5 or any earlier one, so its list takes number 6 and
    // carries its ids in full; naming an old number would mean nothing to it.
    const ListenerId again = registry.listen("main", "ready", target(K::Any), 10);
    scripts.clear();
    ASSERT_TRUE(registry.emit("ready", nullptr, std::nullopt, collect).ok());
    EXPECT_EQ(tail(scripts["main"]), ",\"list\":6,\"ids\":[" + std::to_string(again) + "]})");

    // A page that navigates loses its registrations; reloading in a loop does not grow the registry.
    for (int i = 0; i < 100; ++i) {
        // Forgetting drops main's registrations for every event, "other-event" included, which is
        // why a single listener of main is left after the loop.
        registry.forgetWebview("main");
        registry.listen("main", "ready", target(K::Any), 20);
    }
    EXPECT_EQ(registry.size(), 2u);  // main's one listener and side's

    // A hand-off that fails is the emission's error; the other web views still get theirs.
    scripts.clear();
    // Fails for main alone and records the rest. If the emission stopped at its first error, side
    // could be left without its script.
    const auto mainGone = [&](const std::string& webview, std::string script) -> Result<void> {
        if (webview == "main") return fail("the web view is gone");
        scripts[webview] = std::move(script);
        return {};
    };
    EXPECT_EQ(registry.emit("ready", nullptr, std::nullopt, mainGone).error(), "the web view is gone");
    EXPECT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts.contains("side"));
}

// ---- the shell's notifications ------------------------------------------------------------

namespace {

using platform::ShellEvent;
using ShellKind = platform::ShellEvent::Kind;

// A delivery to one web view, "main", whose frame tasks wait until the test runs them.
struct ShellFixture {
    // Members are built in the order they are declared, so the registry has to stand before the
    // delivery that is constructed from it.
    EventListenerRegistry registry;
    std::shared_ptr<solvane::testing::RecordingWebview> page = std::make_shared<solvane::testing::RecordingWebview>();
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
    // Both callbacks capture this, so a fixture has to stay where it was built: a copy or a moved
    // one would still use the page and the task list of the original.
    ShellEventDelivery delivery{registry,
                                [this](const std::string& label) -> std::shared_ptr<platform::Webview> {
                                    // Any label but "main" gets null, which is how a test plays a
                                    // web view that is gone.
                                    return label == "main" ? page : nullptr;
                                },
                                [this](std::chrono::milliseconds delay, std::function<void()> task) {
                                    // The delay is recorded and not waited for, so a test can
                                    // check it and decide itself when the frame comes.
                                    later.emplace_back(delay, std::move(task));
                                }};

    ListenerId listen(ShellKind kind, ListenerTarget target = {ListenerTarget::Kind::Any, ""}) {
        return registry.listen("main", std::string(shellEventName(kind)), std::move(target), 7);
    }
    void notify(ShellEvent event) { delivery.notify("main", "main", std::move(event)); }
    // The tasks are taken out before they run, so a task that schedules another adds to the
    // emptied list for the next frame, not to the one being walked. The clear is needed because a
    // moved-from vector is not promised to be empty.
    void runFrame() {
        auto tasks = std::move(later);
        later.clear();
        for (auto& [delay, task] : tasks) task();
    }
};

}  // namespace

TEST(ShellEvents, NamesFollowTheRuleAndPayloadsAreJson) {
    struct Case {
        ShellEvent event;
        std::string name, payload;
    };
    const std::vector<Case> cases = {
        {ShellEvent::resized({1920, 1260}), "window:resized", R"({"width":1920,"height":1260})"},
        {ShellEvent::moved({-8, 30}), "window:moved", R"({"x":-8,"y":30})"},
        {ShellEvent::of(ShellKind::Focused), "window:focused", "null"},
        {ShellEvent::of(ShellKind::Unfocused), "window:unfocused", "null"},
        {ShellEvent::scaleChanged(1.25, {2560, 1680}), "window:scale-changed",
         R"({"scaleFactor":1.25,"size":{"width":2560,"height":1680}})"},
        {ShellEvent::withText(ShellKind::ThemeChanged, "dark"), "window:theme-changed", R"("dark")"},
        {ShellEvent::of(ShellKind::CloseRequested), "window:close-requested", "null"},
        {ShellEvent::withText(ShellKind::LoadStarted, "https://solvane.tavik.fr/home?q=\"x\""), "webview:load-started",
         R"({"url":"https://solvane.tavik.fr/home?q=\"x\""})"},
        {ShellEvent::withText(ShellKind::LoadFinished, "http://appcontent.localhost/"), "webview:load-finished",
         R"({"url":"http://appcontent.localhost/"})"},
        // Every unit kept: a quote, a backslash, a control, a letter beyond
        // ASCII, an unpaired surrogate.
        {ShellEvent::drag(ShellKind::DragEntered, {10, 20},
                          {u"/films/a b.mkv", std::u16string(u"C:\\\"x\"\u00e9\n") + char16_t(0xD800)}),
         "drop:entered", R"({"paths":["/films/a b.mkv","C:\\\"x\"\u00e9\u000a\ud800"],"position":{"x":10,"y":20}})"},
        {ShellEvent::drag(ShellKind::DragOver, {11, 21}), "drop:over", R"({"position":{"x":11,"y":21}})"},
        {ShellEvent::drag(ShellKind::Dropped, {12, 22}, {u"/a"}), "drop:dropped",
         R"({"paths":["/a"],"position":{"x":12,"y":22}})"},
        {ShellEvent::of(ShellKind::DragLeft), "drop:left", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shellEventName(c.event.kind), c.name);
        // The shell's names pass the same check as other event names, colon and hyphen included.
        EXPECT_TRUE(checkEventName(shellEventName(c.event.kind)).ok()) << c.name;
        EXPECT_EQ(shellEventPayload(c.event), c.payload) << c.name;
    }
}

// Valid UTF-8 converts as usual, and each byte that is not part of a valid sequence becomes the
// unit 0xDC00 plus the byte: 0xFF gives 0xDCFF, while the "t" between two such bytes stays a "t".
// Valid UTF-8 never yields an unpaired surrogate, so the kept bytes can be told apart from real
// text.
TEST(ShellEvents, PathBytesArriveUnitForUnit) {
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    const std::vector<Case> cases = {
        {"/home/a b/épisode 1.mkv", u"/home/a b/épisode 1.mkv"},
        {"/x/\xF0\x9F\x8E\x9E", u"/x/\U0001F39E"},          // beyond the basic plane: a pair
        {"/x/\xFF\xE9t\xE9", u"/x/\xDCFF\xDCE9t\xDCE9"},    // Latin-1 bytes, each kept
        {"\xC0\x80", u"\xDCC0\xDC80"},                      // an overlong NUL
        {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // a surrogate's own bytes
        {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // beyond U+10FFFF
        {"\xE2\x82", u"\xDCE2\xDC82"},                      // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(toUtf16Escaped(c.bytes), c.text) << c.bytes;
}

TEST(ShellEvents, NobodyListeningCostsNothing) {
    ShellFixture f;
    // Shows that the check is made for each event by name: a registry that is merely not empty
    // must not cause any work.
    f.listen(ShellKind::Moved);  // another event's listener
    for (int i = 0; i < 100; ++i) f.notify(ShellEvent::resized({i, i}));
    f.notify(ShellEvent::of(ShellKind::Focused));
    bool closed = false;
    // With no listener for the close, the callback has to run before closeRequested returns, as
    // the next line reads the flag straight away.
    f.delivery.closeRequested("main", "main", [&] { closed = true; });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(f.later.empty());  // no frame task either
    EXPECT_TRUE(f.page->scripts().empty());
    EXPECT_TRUE(f.page->waits.empty());
}

TEST(ShellEvents, AWindowsNotificationsReachItsWindowItsWebviewAndTheApp) {
    using K = ListenerTarget::Kind;
    ShellFixture f;
    // Walking this map goes by rising id, so the list expected below, written in the order of
    // registration, also relies on later registrations getting higher ids.
    std::map<ListenerId, std::string> ids;
    for (auto [kind, label, name] : std::vector<std::tuple<K, std::string, std::string>>{
             {K::Any, "", "any"},
             {K::App, "", "app"},
             {K::AnyLabel, "main", "anyLabel"},
             {K::Window, "main", "window"},
             {K::Webview, "main", "webview"},
             {K::WebviewWindow, "main", "webviewWindow"},
             {K::Window, "other", "otherWindow"},
             {K::AnyLabel, "other", "otherLabel"},
         })
        ids[f.listen(ShellKind::Focused, {kind, label})] = name;
    // The window and its web view share the label "main", so this single call has to reach the
    // targets of both, and all matching ids have to come in one script.
    f.notify(ShellEvent::of(ShellKind::Focused));
    ASSERT_EQ(f.page->scripts().size(), 1u);  // not coalesced: at once
    std::vector<std::string> reached;
    for (const auto& [id, name] : ids)
        if (f.page->scripts()[0].find(std::to_string(id)) != std::string::npos) reached.push_back(name);
    EXPECT_EQ(reached, (std::vector<std::string>{"any", "app", "anyLabel", "window", "webview", "webviewWindow"}));
    EXPECT_NE(f.page->scripts()[0].find(R"("event":"window:focused","payload":null)"), std::string::npos);
}

// Resizes and drag positions are held for the frame, each kind keeping only its latest value; a
// drop is not held and sends out whatever is waiting before itself.
TEST(ShellEvents, AStormIsOneDeliveryAFrameWithItsLastValueInOrder) {
    ShellFixture f;
    f.listen(ShellKind::Resized);
    f.listen(ShellKind::DragOver);
    f.listen(ShellKind::Dropped);
    for (int i = 1; i <= 200; ++i) f.notify(ShellEvent::resized({1000 + i, 700 + i}));
    ASSERT_EQ(f.later.size(), 1u);  // one frame task for the whole storm
    EXPECT_EQ(f.later[0].first, ShellEventDelivery::kFrame);
    EXPECT_TRUE(f.page->scripts().empty());
    f.runFrame();
    ASSERT_EQ(f.page->scripts().size(), 1u);
    // The last of the 200 sizes is 1000 + 200 by 700 + 200; the 199 before it were replaced while
    // they waited.
    EXPECT_NE(f.page->scripts()[0].find(R"({"width":1200,"height":900})"), std::string::npos);

    // A drop ends a drag: the last position over the window goes before it,
    // at once.
    f.page->clear();
    f.notify(ShellEvent::drag(ShellKind::DragOver, {1, 1}));
    f.notify(ShellEvent::resized({5, 5}));
    // Replaces the waiting position {1, 1} but keeps its place ahead of the resize. That is why
    // the drop below sends out drop:over with {2, 2} first, then the resize, then itself.
    f.notify(ShellEvent::drag(ShellKind::DragOver, {2, 2}));
    f.notify(ShellEvent::drag(ShellKind::Dropped, {3, 3}, {u"/a"}));
    const auto scripts = f.page->scripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_NE(scripts[0].find(R"("drop:over","payload":{"position":{"x":2,"y":2}})"), std::string::npos);
    EXPECT_NE(scripts[1].find(R"("window:resized","payload":{"width":5,"height":5})"), std::string::npos);
    EXPECT_NE(scripts[2].find(R"("event":"drop:dropped")"), std::string::npos);
    f.runFrame();  // the frame task finds nothing left
    EXPECT_EQ(f.page->scripts().size(), 3u);
}

TEST(ShellEvents, ACloseWaitsForThePageThenCloses) {
    ShellFixture f;
    f.listen(ShellKind::CloseRequested);
    std::vector<std::string> steps;
    // The callback reads the page's first script with at(0), which throws if there is none, so
    // this also proves that the event was handed over before the window closed.
    f.delivery.closeRequested("main", "main", [&] { steps.push_back("closed with " + f.page->scripts().at(0)); });
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NE(steps[0].find("closed with window.__BRIDGE_INTERNALS__.deliverEvent("), std::string::npos);
    EXPECT_NE(steps[0].find(R"("event":"window:close-requested")"), std::string::npos);
    // Exactly one wait is asked of the page, with kClosePatience as its limit.
    EXPECT_EQ(f.page->waits, (std::vector<std::chrono::milliseconds>{ShellEventDelivery::kClosePatience}));

    // A page that is gone hears nothing: the window closes at once.
    ShellFixture gone;
    gone.listen(ShellKind::CloseRequested);
    bool closed = false;
    // The fixture holds no page under "elsewhere", so there is nothing to wait for, even though a
    // close listener is registered.
    gone.delivery.closeRequested("main", "elsewhere", [&] { closed = true; });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(gone.page->waits.empty());
}
