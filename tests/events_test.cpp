// Page events: the name rule, target matching, the registry and its scripts.
#include <gtest/gtest.h>

#include <map>

#include "bridge/events.h"

using namespace solvane;

namespace {
ListenerTarget target(ListenerTarget::Kind kind, std::string label = "") {
    return {kind, std::move(label)};
}
}  // namespace

TEST(Events, NameRule) {
    // Letters beyond the basic plane (U+1D400, U+20000) pass on every system.
    for (const char* good :
         {"", "update-available", "a/b:c_d", "épisode", "第3話", "x9", "\xF0\x9D\x90\x80", "\xF0\xA0\x80\x80"})
        EXPECT_TRUE(checkEventName(good).ok()) << good;
    for (const char* bad : {"a b", "a'b", "a.b", "a\"b", "\xFF"}) {
        auto r = checkEventName(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_TRUE(r.error().starts_with("only alphanumeric, '-', '/', ':', '_' permitted for event names: "));
    }
    EXPECT_EQ(checkEventName("a b").error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
}

TEST(Events, EmitToMatchesTheTable) {
    using K = ListenerTarget::Kind;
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
    const std::vector<Case> cases = {
        {target(K::Window, "main"), {"any", "anyLabelMain", "windowMain"}},
        {target(K::Webview, "main"), {"any", "anyLabelMain", "webviewMain"}},
        {target(K::WebviewWindow, "main"), {"any", "anyLabelMain", "webviewWindowMain"}},
        {target(K::AnyLabel, "main"), {"any", "anyLabelMain", "windowMain", "webviewMain", "webviewWindowMain"}},
        {target(K::App), {"any", "app"}},
        {target(K::Any), {"any"}},
    };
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
    EXPECT_EQ(ListenerTarget::fromJson({{"kind", "Window"}}).error(), "missing field `label`");
    EXPECT_EQ(ListenerTarget::fromJson({{"kind", "Tab"}}).error(),
              "unknown variant `Tab`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
    EXPECT_FALSE(ListenerTarget::fromJson("Window").ok());
}

TEST(Events, RegistryDeliversOneScriptPerWebview) {
    using K = ListenerTarget::Kind;
    EventListenerRegistry registry;
    const ListenerId first = registry.listen("main", "ready", target(K::Any), 10);
    const ListenerId second = registry.listen("main", "ready", target(K::Window, "main"), 11);
    const ListenerId other = registry.listen("side", "ready", target(K::Webview, "side"), 12);
    registry.listen("main", "other-event", target(K::Any), 13);

    std::map<std::string, std::string> scripts;
    const auto collect = [&](const std::string& webview, std::string script) -> Result<void> {
        scripts[webview] = std::move(script);
        return {};
    };
    ASSERT_TRUE(registry.emit("ready", Json{{"n", 1}}, std::nullopt, collect).ok());
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts["main"],
              "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: "
              "'ready', payload: {\"n\":1}}, [" +
                  std::to_string(first) + "," + std::to_string(second) + "]) })()");
    EXPECT_NE(scripts["side"].find("[" + std::to_string(other) + "]"), std::string::npos);

    scripts.clear();
    ASSERT_TRUE(registry.emit("ready", nullptr, target(K::Window, "main"), collect).ok());
    EXPECT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts["main"].find("[" + std::to_string(first) + "," + std::to_string(second) + "]"),
              std::string::npos);

    registry.unlisten("ready", second);
    scripts.clear();
    ASSERT_TRUE(registry.emit("ready", nullptr, std::nullopt, collect).ok());
    EXPECT_NE(scripts["main"].find("[" + std::to_string(first) + "]"), std::string::npos);

    // A page that navigates loses its registrations; reloading in a loop does not grow the registry.
    for (int i = 0; i < 100; ++i) {
        registry.forgetWebview("main");
        registry.listen("main", "ready", target(K::Any), 20);
    }
    EXPECT_EQ(registry.size(), 2u);  // main's one listener and side's

    // A hand-off that fails is the emission's error; the other web views still get theirs.
    scripts.clear();
    const auto mainGone = [&](const std::string& webview, std::string script) -> Result<void> {
        if (webview == "main") return fail("the web view is gone");
        scripts[webview] = std::move(script);
        return {};
    };
    EXPECT_EQ(registry.emit("ready", nullptr, std::nullopt, mainGone).error(), "the web view is gone");
    EXPECT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts.contains("side"));
}
