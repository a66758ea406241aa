// Start-up: invoke key, sender script, plug-in registration, the context
// thread, the event loop's exit paths and the end-of-run clean-up.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/startup.h"
#include "bridge/page_scripts.h"
#include "bridge_fixture.h"
#include "commands/groups.h"
#include "platform/linux/gtk.backend.h"
#include "platform/os.h"
#include "platform/window_system.h"
#include "updater/install/replaced_executable.h"
#include "updater/updater_settings.h"

using namespace solvane;

// Z85 reads each four bytes as one big-endian number and writes it as five base-85 digits, so
// sixteen bytes give twenty characters. Four bytes of 0xFF are 4294967295, whose digits are 82,
// 23, 54, 12 and 0, and the alphabet turns these into "%nSc0".
TEST(InvokeKey, Z85KnownVectors) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::vector<std::uint8_t>(16, 0x00), "00000000000000000000"},
        {std::vector<std::uint8_t>(16, 0xFF), "%nSc0%nSc0%nSc0%nSc0"},
        {{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},
    };
    for (const auto& c : cases) EXPECT_EQ(z85Encode(c.bytes), c.text);
}

TEST(InvokeKey, FreshKeysUseTheAlphabet) {
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    const InvokeKey a = generateInvokeKey(), b = generateInvokeKey();
    EXPECT_NE(a.reveal(), b.reveal());
    for (const auto* key : {&a, &b}) {
        // Twenty is the length of sixteen bytes in Z85 (16 / 4 * 5). It is asserted before the
        // characters are looked at, because a loop over an empty key would pass without checking
        // anything.
        ASSERT_EQ(key->reveal().size(), 20u);
        for (char c : key->reveal()) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    }
    EXPECT_TRUE(a.matches(a.reveal()));
    EXPECT_FALSE(a.matches(b.reveal()));
    // The key with one more character agrees with the real one in its first twenty places, so a
    // comparison that stopped at the key's own length would accept it.
    EXPECT_FALSE(a.matches(std::string(a.reveal()) + "x"));
}

TEST(SenderScript, PlaceholdersFilledInOrder) {
    // The key mixes letters with the alphabet's punctuation, so the search for it below also shows
    // that none of these characters is altered on its way into the script.
    const InvokeKey key("a-b:c+d=e^f!g/h*i?j&");
    for (std::string_view os : {"windows", "linux"}) {
        auto script = prepareBridgeScript(scripts::senderTemplate(), key, os);
        ASSERT_TRUE(script.ok()) << script.error();
        // A name still found in the finished text means that its value never went in, so all four
        // have to be gone, whichever system name was given.
        for (auto placeholder : {"__RAW_process_ipc_message_fn__", "__TEMPLATE_os_name__",
                                 "__TEMPLATE_fetch_channel_data_command__", "__TEMPLATE_invoke_key__"})
            EXPECT_EQ(script->find(placeholder), std::string::npos) << placeholder;
        // Values arrive as JSON text inside a single-quoted script literal, hence the double
        // quotes within the single ones: for linux the script holds JSON.parse('"linux"').
        EXPECT_NE(script->find("JSON.parse('\"" + std::string(os) + "\"')"), std::string::npos);
        EXPECT_NE(script->find("JSON.parse('\"a-b:c+d=e^f!g/h*i?j&\"')"), std::string::npos);
        EXPECT_NE(script->find("JSON.parse('\"plugin:__BRIDGE_CHANNEL__|fetch\"')"), std::string::npos);
        EXPECT_NE(script->find("__BRIDGE_TO_IPC_KEY__"), std::string::npos);  // serialiser inserted verbatim
    }
}

TEST(SenderScript, ScriptExpressionEscapesQuotesAndBackslashes) {
    EXPECT_EQ(scriptExpression("windows"), "JSON.parse('\"windows\"')");
    // JSON leaves an apostrophe alone, but here it would end the single-quoted literal around the
    // JSON, so it gets a backslash of its own.
    EXPECT_EQ(scriptExpression("it's"), "JSON.parse('\"it\\'s\"')");
    // Two layers of escaping add up. JSON first turns the backslash into two and puts one before
    // the double quote; the script literal then doubles each of those, which leaves four
    // backslashes before the b and two before the quote. With one layer missing, JSON.parse would
    // be handed different text.
    EXPECT_EQ(scriptExpression("a\\b\"c"), "JSON.parse('\"a\\\\\\\\b\\\\\"c\"')");
}

namespace {

// The script text and the key are fixed because the tests that use this builder look at plug-ins,
// configuration and clean-up, never at the script.
ApplicationBuilder makeBuilder() {
    return ApplicationBuilder("sender", InvokeKey("00000000000000000000"));
}

// Each call makes a context of its own, so a test can break its configuration without affecting
// the context of another build.
AppContext testContext() {
    return createAppContext({});
}

// A window system whose loop runs on the calling thread; used where the real
// one would need a display.
class InlineWindowSystem final : public platform::WindowSystem {
public:
    // The ready callback runs before any queued task, and whatever it queues is run afterwards.
    // Unlike a real loop this one doesn't wait for work: it returns as soon as the queue is empty,
    // with code 0 if nobody asked for an exit.
    int runEventLoop(std::function<void()> onReady) override {
        onReady();
        while (!tasks_.empty() && !exited_) {
            // The task is moved out and its slot erased before it runs, because a running task may
            // queue another one, and that can reallocate the vector which would still hold it.
            auto t = std::move(tasks_.front());
            tasks_.erase(tasks_.begin());
            t();
        }
        return code_;
    }
    void queueOnMainThread(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
    void queueOnMainThreadAfter(std::chrono::milliseconds, std::function<void()> task) override {
        // The delay is dropped, so a delayed task keeps its place in the queue and runs ahead of
        // everything that was queued after it.
        tasks_.push_back(std::move(task));
    }
    void exitEventLoop(int code) override {
        // An exit request only leaves a mark. The task that made it runs to its end, the loop
        // stops before the next one, and tasks still waiting are not run.
        code_ = code;
        exited_ = true;
    }
    bool isWebViewRuntimeAvailable() override { return true; }
    void showMissingRuntimeDialog() override {}
    // Nothing is shown or printed here, so the messages that the death tests expect on the error
    // stream have to come from the start-up code itself.
    void showFatalError(std::string_view) override {}
    Result<std::filesystem::path> localDataFolder() override { return std::filesystem::path("/tmp"); }
    std::string ipcScript() const override { return ""; }
    platform::PlatformTraits traits() const override { return platform::kLinuxTraits; }
    Result<std::shared_ptr<platform::NativeWindow>> createWindow(const platform::WindowOptions&,
                                                                 std::span<const std::uint8_t>) override {
        // Opening a window fails with an error instead of needing a display; the tests pass their
        // own window callback to the start-up code.
        return fail("no windows here");
    }
    Result<std::shared_ptr<platform::NativeWebview>> createWebview(const std::shared_ptr<platform::NativeWindow>&,
                                                                   platform::WebviewOptions) override {
        return fail("no web views here");
    }
    std::vector<platform::MonitorInfo> monitors() override { return {}; }
    std::optional<platform::MonitorInfo> primaryMonitor() override { return std::nullopt; }

private:
    std::vector<std::function<void()>> tasks_;
    int code_ = 0;
    bool exited_ = false;
};

}  // namespace

TEST(Builder, PluginsKeepRegistrationOrderAndReservedNamesFail) {
    auto builder = makeBuilder();
    solvane::testing::RecordingProcess process;
    ASSERT_TRUE(builder.plugin(processGroup(process)).ok());
    ASSERT_TRUE(builder.plugin(updaterGroup({.installer = replacedExecutable()})).ok());
    ASSERT_EQ(builder.plugins().size(), 2u);
    EXPECT_EQ(builder.plugins()[0].name(), "process");
    EXPECT_EQ(builder.plugins()[1].name(), "updater");
    for (auto reserved : {"core", "window", "event"}) {
        // A reserved name is answered with an error result, and the count after the loop shows
        // that a refused group leaves the list as it was.
        auto r = builder.plugin(CommandGroup(reserved));
        EXPECT_FALSE(r.ok()) << reserved;
    }
    EXPECT_EQ(builder.plugins().size(), 2u);
}

TEST(Builder, BuildInitialisesPluginsAndNamesTheBrokenEntry) {
    // A plug-in that decodes the updater entry the way the updater does and
    // keeps what it read.
    auto decoded = std::make_shared<std::optional<UpdaterSettings>>();
    CommandGroup reader("reader");
    // The callback holds its own copy of the shared pointer, since the group is moved into the
    // builder and then into the build. What it writes there is read below through this function's
    // copy.
    reader.initializer([decoded](const PluginSetup& setup) -> Result<void> {
        *decoded = TRY(decodeUpdaterEntry(setup.plugins));
        return {};
    });
    auto ok = makeBuilder();
    ASSERT_TRUE(ok.plugin(updaterGroup({.installer = replacedExecutable()})).ok());
    ASSERT_TRUE(ok.plugin(std::move(reader)).ok());
    auto app = buildApplication(std::move(ok), testContext());
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_NE((*app)->commands().find("updater"), nullptr);
    // Only the callback writes this value, so finding one proves that the build ran the
    // initializer and handed it the plug-in configuration.
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ((*decoded)->endpoints.at(0).path(), "/downloads/latest.json");

    auto broken = makeBuilder();
    ASSERT_TRUE(broken.plugin(updaterGroup({.installer = replacedExecutable()})).ok());
    AppContext ctx = testContext();
    // One field is taken out and the rest of the entry stays, so the build can fail over nothing
    // but the missing key. The message has to name both the entry and the field.
    ctx.config.plugins["updater"].erase("pubkey");
    auto failed = buildApplication(std::move(broken), std::move(ctx));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("plugins.updater"), std::string::npos) << failed.error();
    EXPECT_NE(failed.error().find("missing field `pubkey`"), std::string::npos) << failed.error();
}

TEST(ContextThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // Linux limits a thread's name to 16 bytes with the closing NUL, which is enough for the
    // eleven characters expected here.
    char name[16] = {};
    // The body writes to this function's locals by reference and they are read right after the
    // call, so the call must not return before the thread has finished.
    auto r = platform::os().runOnNewThread("app-context", kContextThreadStack, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    ASSERT_TRUE(r.ok());
    // At least, not exactly: the system may round a stack size up.
    EXPECT_GE(stack, kContextThreadStack);
    EXPECT_STREQ(name, "app-context");

    // A stack of 2^62 bytes fits in no address space, so the thread can't be created. That has to
    // come back as an error with the system's reason, not as an exception or a crash.
    auto refused = platform::os().runOnNewThread("too-big", std::size_t{1} << 62, [] {});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
}

using StartupDeathTest = ::testing::Test;

TEST_F(StartupDeathTest, ThrowingContextExits101WithOneLineAndNoWindow) {
    // This style runs the test binary afresh for the child instead of only forking. A fork copies
    // just the calling thread, which is unreliable for code that starts threads as start-up does.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto windows = std::make_unique<InlineWindowSystem>();
    EXPECT_EXIT(
        run(StartupParts{.windows = *windows,
                         .createContext = [](const AssetBundle*) -> AppContext { throw std::runtime_error("boom"); },
                         .assets = {},
                         .createWindows = [](Application&) -> Result<void> {
                             // The expected text is anchored at both ends, so this line on the
                             // error stream would fail the test: it stands guard against windows
                             // being made after the context has failed.
                             std::fprintf(stderr, "window created\n");
                             return {};
                         },
                         .platform = platform::kLinuxTraits}),
        ::testing::ExitedWithCode(101), "^the generated application context panicked during creation: boom\n$");
}

TEST_F(StartupDeathTest, EventLoopEndsTheProcessWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto windows = platform::createWindowSystem();
            auto* loop = windows.get();
            run(StartupParts{.windows = *windows,
                             .createContext = createAppContext,
                             .assets = {},
                             .createWindows = [loop](Application&) -> Result<void> {
                                 // The exit is queued rather than requested directly, so it takes
                                 // a running loop to carry it out. 42 differs from the codes of
                                 // the failure paths, 101 and 1.
                                 loop->queueOnMainThread([loop] { loop->exitEventLoop(42); });
                                 return {};
                             },
                             .platform = platform::kLinuxTraits});
        },
        ::testing::ExitedWithCode(42), "");
}

TEST_F(StartupDeathTest, WindowFailureAfterTheLoopStartedIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto windows = std::make_unique<InlineWindowSystem>();
    EXPECT_EXIT(run(StartupParts{.windows = *windows,
                                 .createContext = createAppContext,
                                 .assets = {},
                                 .createWindows = [](Application&) -> Result<void> { return fail("no runtime"); },
                                 .platform = platform::kLinuxTraits}),
                ::testing::ExitedWithCode(1), "^Failed to setup app: no runtime\n$");
}

namespace {
struct Recorded final : Resource {
    Recorded(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    ~Recorded() override { log_.push_back(name_); }
    // The log is held by reference and written in the destructor, so it has to exist until the
    // last of these objects is gone.
    std::vector<std::string>& log_;
    std::string name_;
};
}  // namespace

TEST(Cleanup, EmptiesApplicationThenWindowThenWebviewTables) {
    auto app = buildApplication(makeBuilder(), testContext());
    ASSERT_TRUE(app.ok());
    std::vector<std::string> released;
    (*app)->webviewResources("main").add(std::make_shared<Recorded>(released, "webview"));
    (*app)->windowResources("main").add(std::make_shared<Recorded>(released, "window"));
    (*app)->appResources().add(std::make_shared<Recorded>(released, "app"));
    (*app)->cleanupBeforeExit();
    // The web view's resource went in first and the application's last, so the expected order is
    // not the order of adding. Each table held the only reference to its object, which makes
    // emptying the table the moment of destruction.
    EXPECT_EQ(released, (std::vector<std::string>{"app", "window", "webview"}));
}

TEST(Platform, TheMainThreadKeepsTheProcessName) {
    const auto comm = [] {
        // On Linux this file holds the name of the process's main thread, which is also the name
        // that process listings show.
        std::ifstream in("/proc/self/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string before = comm();
    platform::os().setThreadDescription("main");
    EXPECT_EQ(comm(), before);
    // The comparison before this one would also pass if the process had been called "main" from
    // the start; this check rules that out.
    EXPECT_NE(comm(), "main");
}

// The processors a process may use are its affinity's, not the machine's
// (a container or `taskset` gives it fewer): what the workers are sized by.
TEST(Platform, UsableProcessorsAreTheAffinitys) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::os().usableProcessors(), static_cast<unsigned>(CPU_COUNT(&all)));
    // The search starts at processor 0 but takes the first one allowed, since the affinity may
    // leave out processor 0 and the system can refuse one that the process may not use.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The number has to follow the change just made; a value remembered from the first call would
    // still give the old count.
    EXPECT_EQ(platform::os().usableProcessors(), 1u);
    // The affinity outlives the test, so it is put back for the tests that run later on this
    // thread.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(Platform, HandOffsFromWorkersNeverRunInPlace) {
    // No loop owns the main context here (as after the event loop has ended):
    // a worker's hand-off is queued, not run on the worker.
    std::atomic<bool> ranOnWorker = false, ran = false;
    std::thread worker([&] {
        platform::gtk::runOnMainThreadOrQueue([&] {
            ran = true;
            // A thread owns the context while it iterates it, so ownership tells whether the task
            // runs from the loop drained below.
            ranOnWorker = !g_main_context_is_owner(g_main_context_default());
        });
    });
    worker.join();
    // GLib's own g_main_context_invoke would run the task on the worker when nobody owns the
    // context. The flag would then already be set here, before this thread has iterated anything.
    EXPECT_FALSE(ran);
    // The second argument asks the iteration not to block, so the loop drains what is queued and
    // ends when nothing was dispatched.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ranOnWorker);
}

TEST(Platform, TheWebViewTakesNoFileDropsWhenTheyBelongToTheApplication) {
    // The handlers of each drag signal on the web view, with and without the
    // application taking file drops.
    std::map<bool, std::map<std::string, guint>> handlers;
    for (bool toApplication : {true, false}) {
        platform::WindowOptions windowOptions;
        windowOptions.label = "main";
        windowOptions.visible = false;
        auto window = platform::gtk::createGtkWindow(windowOptions, {}, [] {});
        ASSERT_TRUE(window.ok()) << window.error();
        auto* native = dynamic_cast<platform::gtk::GtkNativeWindow*>(window->get());
        ASSERT_NE(native, nullptr);
        platform::WebviewOptions options;
        options.label = "main";
        options.url = "about:blank";
        options.fileDropsToApplication = toApplication;
        auto webview = platform::gtk::createWebKitWebview(*native, std::move(options), [] {});
        ASSERT_TRUE(webview.ok()) << webview.error();
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(native->widget()));
        ASSERT_NE(view, nullptr);
        for (const char* signal : {"drag-motion", "drag-drop", "drag-data-received", "drag-leave"}) {
            const guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET);
            std::vector<gulong> found;  // each handler, found unblocked then blocked
            // The search returns only the first match, so each handler found is blocked to make
            // the next search pass over it. With two handlers the third call returns 0 and ends
            // the loop.
            while (gulong handler =
                       g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id,
                                             0, nullptr, nullptr, nullptr)) {
                found.push_back(handler);
                g_signal_handler_block(view, handler);
            }
            // Blocking is counted per handler, so one unblock for each entry found restores the
            // view.
            for (gulong handler : found) g_signal_handler_unblock(view, handler);
            handlers[toApplication][signal] = static_cast<guint>(found.size());
        }
        // The web view stays a drop target: the page's own drags are its.
        EXPECT_NE(gtk_drag_dest_get_target_list(view), nullptr);
        gtk_widget_destroy(native->widget());
    }
    // Drags from other applications meet one more handler each, the
    // application's, which keeps them from WebKit (a dropped file cannot
    // navigate the page away).
    for (const auto& [signal, count] : handlers[false]) EXPECT_EQ(handlers[true][signal], count + 1) << signal;
}
