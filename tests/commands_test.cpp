// The command groups: every command a group serves is one the permission
// vocabulary knows (else no grant could ever reach it), the reserved names,
// and where handlers run.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/events.h"
#include "bridge/page_scripts.h"
#include "bridge/permission_vocabulary.h"
#include "bridge/permissions.h"
#include "bridge_fixture.h"
#include "commands/groups.h"
#include "updater/install/launched_installer.h"

using namespace solvane;
using namespace solvane::testing;

namespace {

// No windows: the groups are only looked at, not run.
class NoWindows final : public WindowDirectory {
public:
    // A lookup finds nothing and a list is empty, so a group can be built and asked for its
    // command names without a window on screen.
    std::shared_ptr<platform::NativeWindow> window(const std::string&) const override { return nullptr; }
    std::shared_ptr<platform::NativeWebview> webview(const std::string&) const override { return nullptr; }
    std::vector<std::string> windowLabels() const override { return {}; }
    std::vector<std::shared_ptr<platform::NativeWebview>> webviews() const override { return {}; }
    // A reference cannot be null, so this one throws: a group that reached for the window system
    // while being built would fail the test at once.
    platform::WindowSystem& windowSystem() const override { throw std::logic_error("no window system"); }
};

// A linear search by exact name. The result points at the vocabulary's own record, so it lasts as
// long as that storage does. It is null for a name without a record, so check it before reading
// `commands`.
const GroupPermissions* recordOf(const std::string& group) {
    for (const auto& record : permissionVocabulary())
        if (record.group == group) return &record;
    return nullptr;
}

}  // namespace

TEST(CommandGroups, EveryCommandIsInItsVocabularyRecord) {
    NoWindows windows;
    EventListenerRegistry listeners;
    RecordingProcess process;
    // `windows`, `listeners` and `process` are declared before the vector, so they are destroyed
    // after the groups that were built with them.
    std::vector<CommandGroup> groups = builtinGroups({"Solvane", "1.0.23", "fr.tavik.solvane"}, windows, listeners);
    groups.push_back(processGroup(process));
    groups.push_back(updaterGroup({.installer = launchedInstaller()}));
    std::set<std::string> names;
    for (const auto& group : groups) {
        names.insert(group.name());
        if (group.name() == kChannelGroup) {
            // The channel group leaves the loop before the record lookup, so its one command is
            // pinned here instead.
            EXPECT_EQ(group.commandNames(), std::vector<std::string>{"fetch"});
            continue;
        }
        const GroupPermissions* record = recordOf(group.name());
        // Fatal, because the loop below reads through `record`.
        ASSERT_NE(record, nullptr) << group.name();
        for (const auto& command : group.commandNames())
            EXPECT_NE(std::find(record->commands.begin(), record->commands.end(), command), record->commands.end())
                << group.name() << "|" << command;
    }
    // The unavailable groups answer every command of their record.
    for (const char* name : {"image", "menu", "tray"}) {
        for (const auto& group : groups) {
            if (group.name() != name) continue;
            // The loop above found each served command in the record. With equal counts none of
            // the record's commands is left unserved, as long as no name is listed twice.
            EXPECT_EQ(group.commandNames().size(), recordOf(name)->commands.size()) << name;
        }
    }
    // A set compares without regard to order and folds repeated names into one, so this shows
    // which groups exist, not that each was made once. A new group has to be added here.
    const std::set<std::string> expected = {"app",  "window",    "webview", "event",
                                            "path", "resources", "image",   "menu",
                                            "tray", "process",   "updater", std::string(kChannelGroup)};
    EXPECT_EQ(names, expected);
}

TEST(CommandGroups, ReservedNamesComeFromTheVocabulary) {
    for (const char* name : {"core", "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window",
                             "__BRIDGE_CHANNEL__"})
        EXPECT_TRUE(isReservedGroupName(name)) << name;
    // `process` and `updater` have vocabulary records, as the test above requires, and still are
    // not reserved: having a record does not by itself reserve a name. The empty name is not
    // reserved either.
    for (const char* name : {"process", "updater", "log", "e2e", ""}) EXPECT_FALSE(isReservedGroupName(name)) << name;

    // The second group is refused by name alone, though both are empty. The refusal comes back as
    // a value with a text, not as an exception.
    CommandRegistry registry;
    ASSERT_TRUE(registry.add(CommandGroup("once")).ok());
    auto twice = registry.add(CommandGroup("once"));
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "command group `once` is registered twice");
}

TEST(CommandGroups, WorkerHandlersRunOffTheDispatchingThread) {
    // A promise can only be moved. Held through a shared pointer, it leaves the handler copyable
    // and stays alive for as long as either the test or the handler needs it.
    auto seen = std::make_shared<std::promise<std::thread::id>>();
    CommandGroup group("updater");  // a permitted name
    group.onWorker("check", [seen](Invocation&, const CommandArgs&) -> HandlerResult {
        // A promise takes one value, so this handler is good for a single call; a second would
        // throw here.
        seen->set_value(std::this_thread::get_id());
        return Json{{"ran", true}};
    });
    group.on("install", [](Invocation&, const CommandArgs& args) -> HandlerResult {
        // TRY yields the value or leaves the handler with the error, so this line produces both
        // replies checked at the end of the test.
        return TRY(args.required<std::string>("name"));
    });
    std::vector<CommandGroup> plugins;
    plugins.push_back(std::move(group));
    BridgeFixture f(
        FixtureOptions{.form = SchemeUrlForm::LocalhostSubdomain, .plugins = std::move(plugins), .adjustContext = {}});

    // The handler answers from another thread, so the reply is waited for. The `install` calls
    // below use `call`, whose result can be read directly.
    const InvocationReply answer = f.await("plugin:updater|check", Json::object());
    EXPECT_EQ(answer.json, "{\"ran\":true}");
    // The value is kept in the promise's shared state, so asking for the future after the handler
    // has run still finds it. An equal id would mean that the handler had blocked the thread that
    // dispatched it.
    EXPECT_NE(seen->get_future().get(), std::this_thread::get_id());

    // A handler's error (here from TRY) is the reply's text.
    EXPECT_EQ(errorText(f.call("plugin:updater|install", Json::object(), "https://solvane.tavik.fr")),
              "invalid args `name` for command `install`: command install missing required key name");
    EXPECT_EQ(f.call("plugin:updater|install", {{"name", "x"}}, "https://solvane.tavik.fr")->json, "\"x\"");
}

TEST(CommandGroups, CommandsOnThreadsOfTheirOwnAreBounded) {
    // Each held until the test lets them go.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the handler and waited on by many threads at once, so a
    // single `set_value` releases them all.
    std::shared_future<void> open = gate->get_future().share();
    CommandGroup group("updater");
    group.onOwnThread("check", [open](Invocation&, const CommandArgs&) -> HandlerResult {
        open.wait();
        return nullptr;
    });
    std::vector<CommandGroup> plugins;
    plugins.push_back(std::move(group));
    BridgeFixture f(
        FixtureOptions{.form = SchemeUrlForm::LocalhostSubdomain, .plugins = std::move(plugins), .adjustContext = {}});

    // Replies settle on the commands' own threads as well as on this one, so the list of errors
    // needs a lock while they are running.
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<int> answered = 0;
    const auto dispatch = [&] {
        f.dispatch("plugin:updater|check", Json::object(), InvocationSettler([&](InvocationReply c) {
                       std::lock_guard lock(mutex);
                       if (c.kind == InvocationReply::Kind::ErrorValue) errors.push_back(c.error.get<std::string>());
                       // Counted after the error is stored and under the same lock, so whoever
                       // sees the count has the matching error already in the list.
                       ++answered;
                   }));
    };
    // With the bound at 32, as the error text below says, this makes 35 calls: 32 occupy a thread
    // each and wait at the gate, and the last 3 find no place.
    for (std::size_t i = 0; i < kMaxOwnThreadCommands + 3; ++i) dispatch();
    {
        // The ones beyond the bound fail at once; the others wait.
        std::lock_guard lock(mutex);
        // The refusals are expected without any waiting, so they must be settled before `dispatch`
        // returns. The held commands cannot add to the list while the gate is shut. The text
        // spells out 32, so a change of the constant has to be made here too.
        EXPECT_EQ(errors, std::vector<std::string>(3,
                                                   "too many commands are running: at most 32 at once; try again "
                                                   "when one has finished"));
    }
    gate->set_value();
    // Polls for at most 500 times 10 ms, about five seconds, so a reply that got lost fails the
    // check below instead of hanging the run.
    for (int i = 0; i < 500 && answered.load() < static_cast<int>(kMaxOwnThreadCommands) + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered.load(), static_cast<int>(kMaxOwnThreadCommands) + 3);
    // Their places are free again once they have answered.
    for (int i = 0; i < 500; ++i) {
        const std::size_t before = errors.size();
        answered = 0;
        dispatch();
        while (answered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (errors.size() == before) break;  // (a finished thread may still be giving its place back)
    }
    EXPECT_EQ(errors.size(), 3u);
}

#ifndef _WIN32
TEST(CommandGroups, AThreadThatCannotBeMadeFailsTheCommandNotTheProcess) {
    // A limit on address space holds for a whole process, and a lowered hard limit cannot be
    // raised again without privilege. So a child takes the limit and reports through its exit
    // status, and the test process keeps its memory.
    const pid_t child = fork();
    if (child == 0) {
        CommandGroup group("updater");
        group.onOwnThread("check", [](Invocation&, const CommandArgs&) -> HandlerResult { return nullptr; });
        std::vector<CommandGroup> plugins;
        plugins.push_back(std::move(group));
        // Built before the limit is set, so that the fixture's own memory and threads are not what
        // fails.
        BridgeFixture f(FixtureOptions{
            .form = SchemeUrlForm::LocalhostSubdomain, .plugins = std::move(plugins), .adjustContext = {}});
        // Room for a little more memory, but not for a thread's stack (of a
        // size no stack of the C library's cache of finished threads has).
        pthread_attr_t attributes;
        // These defaults apply to threads made without attributes of their own, so they reach the
        // command's thread without its code knowing of the test. The stack asked for is 24 MiB.
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 24u << 20);
        pthread_setattr_default_np(&attributes);
        long pages = 0;
        // The first number in this file is the size of the process's address space in pages, the
        // same quantity that RLIMIT_AS bounds.
        std::ifstream("/proc/self/statm") >> pages;
        // Today's size plus 2 MiB. With 50,000 pages of 4096 bytes that is 204,800,000 + 2,097,152
        // bytes: small allocations still succeed, but a stack of 25,165,824 bytes does not fit.
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
        const rlimit limit{room, room};
        // Status 3 tells a limit that could not be set from a wrong error text, which is 1, and
        // from success, which is 0.
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        const std::string error = errorText(f.call("plugin:updater|check", Json::object(), "https://solvane.tavik.fr"));
        // Only the beginning is compared; whatever follows the colon is left open.
        const bool expected = error.starts_with("cannot start a thread for the command: ");
        // A failed expectation in the child would not reach the parent's test result, so the text
        // that came instead is printed.
        if (!expected) std::fprintf(stderr, "[%s]\n", error.c_str());
        // `_exit` ends the child here, without running destructors or exit handlers and without
        // returning into the test runner, which would otherwise carry on with the remaining tests
        // a second time.
        _exit(expected ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Had the failed thread start escaped as an exception, the child would have been aborted by a
    // signal and not exited, and the message names that signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the process ended with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(EventCommands, ListenFailsWhenThePageCannotStoreTheListener) {
    BridgeFixture f;
    // The test has a registry of its own, so its size counts nothing but the listeners made by the
    // calls below.
    EventListenerRegistry registry;
    NoWindows windows;
    ASSERT_TRUE(f.app->commands().add(eventGroup(registry, windows)).ok());
    const std::string origin = "https://solvane.tavik.fr";
    const Json args = {{"event", "ready"}, {"target", {{"kind", "Any"}}}, {"handler", 7}};

    f.webview->gone = true;  // the store script cannot be handed over
    EXPECT_EQ(errorText(f.call("plugin:event|listen", args, origin)), "the web view is gone");
    // The registry has to end up as it was before the call: an entry left behind would be a
    // listener on this side with no counterpart in the page.
    EXPECT_EQ(registry.size(), 0u);  // no listener the page does not hold

    f.webview->gone = false;
    // The same arguments now succeed, so the refusal came from the web view alone and left nothing
    // that blocks a second try.
    const auto answered = f.call("plugin:event|listen", args, origin);
    ASSERT_TRUE(answered && answered->kind == InvocationReply::Kind::JsonValue);
    EXPECT_EQ(registry.size(), 1u);
    // One script in all: the failed attempt did not leave one behind.
    EXPECT_EQ(f.webview->scripts().size(), 1u);
}

TEST(ProcessCommands, ExitAndRestartAskTheEventLoop) {
    BridgeFixture f;
    RecordingProcess& process = testProcess();
    // `testProcess()` returns a reference to an object that is not this test's own, so it is reset
    // here and again at the end. Otherwise recorded requests, or `loopRunning = false`, would
    // carry over to its next user.
    process = RecordingProcess{};
    const std::string origin = "https://solvane.tavik.fr";
    struct Refused {
        Json args;
        std::string error;
    };
    // The code is taken as a 32-bit integer without any conversion: the text "3" is not parsed,
    // 1.5 is not cut to 1, and 2147483648 is refused because the largest value is 2147483647.
    const std::vector<Refused> refused = {
        {Json::object(), "invalid args `code` for command `exit`: command exit missing required key code"},
        {{{"code", "3"}}, "invalid args `code` for command `exit`: invalid type: string \"3\", expected i32"},
        {{{"code", 2147483648LL}},
         "invalid args `code` for command `exit`: invalid value: integer `2147483648`, expected i32"},
        {{{"code", 1.5}}, "invalid args `code` for command `exit`: invalid type: floating point `1.5`, expected i32"},
    };
    for (const auto& r : refused) EXPECT_EQ(errorText(f.call("plugin:process|exit", r.args, origin)), r.error);
    // The arguments are checked before the process is asked for anything, so no refused call
    // leaves a request.
    EXPECT_TRUE(process.exitRequests.empty());

    EXPECT_EQ(f.call("plugin:process|exit", {{"code", -1}}, origin)->json, "null");
    EXPECT_EQ(process.exitRequests, std::vector<int>{-1});
    EXPECT_FALSE(process.restart);
    EXPECT_EQ(f.call("plugin:process|restart", Json::object(), origin)->json, "null");
    EXPECT_TRUE(process.restart);
    // Restart goes the way of exit: it sets the flag and also records an exit request, with
    // 2147483647 as its code.
    EXPECT_EQ(process.exitRequests.back(), 2147483647);

    // The loop is gone: the process ends at once, without an answer.
    process.loopRunning = false;
    // There is no reply to compare in this case; the exception that comes out of the call marks
    // the end of the process.
    EXPECT_THROW(f.call("plugin:process|exit", {{"code", 4}}, origin), std::runtime_error);
    process = RecordingProcess{};
}

// Each system's build answers the kind it is delivered as: the Windows
// executable its installer's, a Linux executable none until a package marks it.
TEST(AppCommands, TheBundleTypeIsThisSystemsOwn) {
    BridgeFixture f;
    ASSERT_TRUE(f.app->commands().add(appGroup({"Solvane", "1.0.23", "fr.tavik.solvane"})).ok());
    const auto answered = f.call("plugin:app|bundle_type", Json::object(), "https://solvane.tavik.fr");
    // Also guards the reads below. The JSON text `null` is a reply like any other and not the same
    // as having no reply.
    ASSERT_TRUE(answered && answered->kind == InvocationReply::Kind::JsonValue);
#ifdef _WIN32
    EXPECT_EQ(answered->json, "\"nsis\"");
#else
    EXPECT_EQ(answered->json, "null");
#endif
}

// Names in other scripts through the path commands: what the page gives
// comes back as the same UTF-8 text on every system (on Windows the
// standard library would read it in the ANSI code page).
TEST(PathCommands, NamesInEveryScriptComeBackAsTheyWere) {
    BridgeFixture f;
    ASSERT_TRUE(f.app->commands().add(pathGroup("fr.tavik.solvane")).ok());
    struct Case {
        std::string command;
        Json args;
        std::string answer;  // the reply's JSON
    };
    // The expected texts go through `Json(...).dump()`, so quotes and escapes match the reply's.
    // In the `normalize` case `..` removes `Vidéos` and `.` is dropped, which leaves two names.
    // The four-byte character takes two units in UTF-16, so a conversion that handled units singly
    // would break it.
    const std::vector<Case> cases = {
        {"basename", {{"path", "films/épisode 1.mkv"}}, Json("épisode 1.mkv").dump()},
        {"basename", {{"path", "アニメ/第1話.mkv"}, {"ext", ".mkv"}}, Json("第1話").dump()},
        {"basename", {{"path", "films/\xF0\x9F\x8E\xAC.mkv"}}, Json("\xF0\x9F\x8E\xAC.mkv").dump()},
        {"dirname", {{"path", "Vidéos/第1話.mkv"}}, Json("Vidéos").dump()},
        {"extname", {{"path", "épisode.mkv"}}, Json("mkv").dump()},
        {"extname", {{"path", "第1話.動画"}}, Json("動画").dump()},
        {"normalize", {{"path", "Vidéos/../第1話/./\xF0\x9F\x8E\xAC"}}, Json("第1話/\xF0\x9F\x8E\xAC").dump()},
        {"join", {{"paths", {"Vidéos", "第1話.mkv"}}}, Json("Vidéos/第1話.mkv").dump()},
    };
    for (const auto& c : cases) {
        const InvocationReply reply = f.await("plugin:path|" + c.command, c.args);
        // Not fatal, so one failing case does not hide the ones after it.
        EXPECT_EQ(reply.kind, InvocationReply::Kind::JsonValue)
            << c.command << " " << c.args.dump() << " " << reply.error.dump();
        EXPECT_EQ(reply.json, c.answer) << c.command << " " << c.args.dump();
    }
    // A base folder with a name in another script under it.
    const InvocationReply under = f.await("plugin:path|resolve_directory", {{"directory", 12}, {"path", "第1話"}});
    // The base folder differs between machines, so just the end is compared, after parsing has
    // removed the JSON quoting.
    EXPECT_TRUE(Json::parse(under.json).get<std::string>().ends_with("/第1話")) << under.json;
    // Text that is not UTF-8 (a lone surrogate's bytes) is refused, not guessed at.
    const InvocationReply lone = f.await("plugin:path|basename", {{"path", std::string("a/\xED\xA0\x80.mkv")}});
    // The arguments are not printed on failure as in the loop above: `dump()` throws on text that
    // is not UTF-8.
    EXPECT_NE(lone.kind, InvocationReply::Kind::JsonValue);
}
