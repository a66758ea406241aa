// The updater's commands through the bridge against real loopback servers
// (update_servers.h): check then download, the installation's hand-over,
// slots freed with their page, local content never held up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bridge_fixture.h"
#include "content/asset_bundle.h"
#include "content/local_content.h"
#include "test_support.h"
#include "update_servers.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

// A bridge whose updater group (`options`, the test server's trust anchor
// added) checks `endpoint` with the test key.
FixtureOptions updaterFixture(const std::string& endpoint,
                              UpdaterGroupOptions options = {.installer = launchedInstaller()}) {
    auto& s = servers();
    options.caFile = (s.dir / "ca.pem").string();
    std::vector<CommandGroup> plugins;
    plugins.push_back(updaterGroup(std::move(options)));
    return FixtureOptions{.form = SchemeUrlForm::LocalhostSubdomain,
                          .plugins = std::move(plugins),
                          .adjustContext = [endpoint, pubkey = s.pubkey](AppContext& context) {
                              context.config.plugins["updater"]["endpoints"] = {endpoint};
                              context.config.plugins["updater"]["pubkey"] = pubkey;
                          }};
}

// Ends the process as an installation asks: records how, then never returns
// (the command's thread waits here until the test process ends).
class EndingProcess final : public ProcessControl {
public:
    std::vector<std::string> startupArguments() const override { return {"--open", "C:\\My Files\\a.txt"}; }
    bool requestExit(int) override { return true; }
    void restartOnExit() override {}
    void cleanupBeforeExit() override { ++cleanups; }
    [[noreturn]] void exitNow(int code) override { terminate(code); }
    [[noreturn]] void terminate(int code) override {
        ended.set_value(code);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    void showWindows(bool) override {}
    std::atomic<int> cleanups = 0;
    std::promise<int> ended;
};

}  // namespace

TEST(UpdateCommands, CheckThenDownloadThroughTheBridge) {
    auto& s = servers();
    // The settings of this application name the test server and its key.
    BridgeFixture f(updaterFixture(s.url("latest.json")));

    const auto call = [&](const std::string& command, const Json& args) { return f.await(command, args); };
    const InvocationReply info = call("plugin:updater|check", Json::object());
    ASSERT_EQ(info.kind, InvocationReply::Kind::JsonValue) << info.error.dump();
    const Json updateInfo = Json::parse(info.json);
    EXPECT_EQ(updateInfo["version"], "1.0.24");
    const ResourceId rid = updateInfo["rid"];

    // Early failures end the channel too: a page waiting for its end is not left waiting.
    struct Early {
        Json args;
        std::string error;
    };
    const std::vector<Early> early = {
        {{{"rid", rid + 1}, {"onEvent", "__CHANNEL__:9"}}, invalidResourceId(rid + 1)},
        {{{"rid", rid}, {"onEvent", "__CHANNEL__:9"}, {"headers", "X-A: 1"}}, "invalid args `headers`"},
        {{{"rid", rid}, {"onEvent", "__CHANNEL__:9"}, {"timeout", -1}}, "invalid args `timeout`"},
    };
    for (const auto& e : early) {
        f.webview->clear();
        const InvocationReply refused = call("plugin:updater|download_and_install", e.args);
        EXPECT_EQ(refused.error.get<std::string>().substr(0, e.error.size()), e.error) << refused.error;
        EXPECT_EQ(f.webview->scripts(),
                  std::vector<std::string>{"window.__BRIDGE_INTERNALS__.runCallback(9, { end: true, index: 0 })"});
    }
    f.webview->clear();
    const InvocationReply downloaded = call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
    ASSERT_EQ(downloaded.kind, InvocationReply::Kind::JsonValue) << downloaded.error.dump();
    const ResourceId packageRid = Json::parse(downloaded.json);
    auto package = f.app->webviewResources("main").get<DownloadedPackage>(packageRid);
    ASSERT_TRUE(package.ok());
    EXPECT_EQ(readFile((*package)->file.path()), s.package);
    const auto scripts = f.webview->scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_NE(scripts.front().find("{\"event\":\"Started\""), std::string::npos);
    EXPECT_TRUE(scripts.back().starts_with("window.__BRIDGE_INTERNALS__.runCallback(9, { end: true, index: "));
    EXPECT_TRUE(f.app->webviewResources("main").get<PendingUpdate>(rid).ok());  // the record stays
}

TEST(UpdateCommands, InstallOnWindowsLaunchesTheInstallerThenEndsAndAFailedLaunchKeepsEverything) {
    auto& s = servers();
    static EndingProcess process;  // outlives the command's thread, which never ends
    struct Launch {
        fs::path file;
        std::string parameters;
        bool keptBefore;  // the package was kept before the launch
    };
    auto launches = std::make_shared<std::vector<Launch>>();
    auto launchWorks = std::make_shared<std::atomic<bool>>(false);
    static const TempDir data;  // (the command's thread may outlive the test)
    const fs::path kept = data.path() / "updates" / "last-installer";
    writeFile(kept, "the installer of the update before");
    BridgeFixture f(updaterFixture(
        s.url("install.json"),
        {.installer =
             launchedInstaller({.openInstaller =
                                    [launches, launchWorks, kept](const fs::path& file, const std::string& parameters) {
                                        launches->push_back({file, parameters, readFile(kept) == servers().installer});
                                        if (!*launchWorks) return Result<void>(fail("cannot open: refused here"));
                                        // (a slow launch: another installation meanwhile is refused)
                                        std::this_thread::sleep_for(std::chrono::seconds(1));
                                        return Result<void>();
                                    },
                                .keepInstallerAt = kept}),
         .control = &process}));
    const auto call = [&](const std::string& command, const Json& args) { return f.await(command, args); };
    const ResourceId updateRid = Json::parse(call("plugin:updater|check", Json::object()).json)["rid"];
    const InvocationReply downloaded =
        call("plugin:updater|download", {{"rid", updateRid}, {"onEvent", "__CHANNEL__:9"}});
    ASSERT_EQ(downloaded.kind, InvocationReply::Kind::JsonValue) << downloaded.error.dump();
    const ResourceId packageRid = Json::parse(downloaded.json);
    ResourceTable& table = f.app->webviewResources("main");
    const fs::path folder = (*table.get<DownloadedPackage>(packageRid))->file.folder();

    // Ids that name nothing, or something of another kind.
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid + 1}}).error,
              invalidResourceId(packageRid + 1));
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", packageRid}, {"bytesRid", packageRid}}).error,
              invalidResourceId(packageRid));
    EXPECT_TRUE(launches->empty());

    // A launch that fails is the page's error; the records and the package stay.
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid}}).error,
              "cannot open: refused here");
    ASSERT_EQ(launches->size(), 1u);
    EXPECT_TRUE(table.get<PendingUpdate>(updateRid).ok());
    EXPECT_TRUE(table.get<DownloadedPackage>(packageRid).ok());
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_EQ(process.cleanups.load(), 0);
    EXPECT_EQ(readFile((*table.get<DownloadedPackage>(packageRid))->file.path()), s.installer);
    EXPECT_EQ(text(readFile(kept)), "the installer of the update before");  // (this one did not open)

    // A launch that works: the download's folder goes, the clean-up runs, and the process ends with 0.
    *launchWorks = true;
    f.dispatch(
        "plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid}},
        InvocationSettler([](InvocationReply) { ADD_FAILURE() << "an installation that ends the process answers"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid}}).error,
              "an update is already being installed");
    auto ended = process.ended.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    EXPECT_EQ(process.cleanups.load(), 1);
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_EQ(launches->size(), 2u);
    const Launch& launched = launches->back();
    EXPECT_TRUE(launched.file.parent_path().filename().string().starts_with("Solvane-1.0.24-updater-"))
        << launched.file;
    EXPECT_EQ(readFile(launched.file), s.installer);
    EXPECT_EQ(launched.parameters, "/P /R /UPDATE /ARGS --open \"C:\\My Files\\a.txt\"");
    // Kept by a move before the launch, nothing slow after it.
    EXPECT_TRUE(launched.keptBefore);
    EXPECT_FALSE(fs::exists(kept.string() + ".before"));
    for (const auto& l : *launches) fs::remove_all(l.file.parent_path());
    // The opened installer's package is kept: the next update takes its blocks from it.
    EXPECT_EQ(readFile(kept), s.installer);
}

TEST(UpdateCommands, APageThatGoesFreesTheSlotsOfItsCommands) {
    auto& s = servers();
    BridgeFixture f(updaterFixture(s.url("trickle/latest.json")));
    // Every slot taken by a check of a trickle (a command of an earlier test
    // may hold one: what is refused is counted); then the page goes.
    std::atomic<int> ended = 0;
    std::vector<std::string> errors(32);
    const std::string busy = "too many commands are running";
    for (std::size_t i = 0; i < 32; ++i)
        f.dispatch("plugin:updater|check", Json::object(), InvocationSettler([&, i](InvocationReply c) {
                       errors[i] = c.error.is_string() ? c.error.get<std::string>() : "";
                       ++ended;
                   }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int refusedAtOnce = ended.load();
    EXPECT_LE(refusedAtOnce, 2);
    f.app->webviewResources("main").clear();  // what the shell does when the page's document goes
    for (int i = 0; i < 100 && ended.load() < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ended.load(), 32);
    int cancelled = 0;
    for (const auto& e : errors) {
        cancelled += e == kCancelledText;
        if (e != kCancelledText) {
            EXPECT_TRUE(e.starts_with(busy)) << e;
        }
    }
    EXPECT_EQ(cancelled, 32 - refusedAtOnce);
    // The next page's command gets a slot and runs.
    const InvocationReply next = f.await("plugin:updater|check", Json{{"timeout", 1500}});
    EXPECT_NE(next.error.get<std::string>().find("timed out"), std::string::npos) << next.error;
}

TEST(UpdateCommands, HungChecksNeverHoldUpLocalContent) {
    auto& s = servers();
    BridgeFixture f(updaterFixture(s.url("sleep/60000/latest.json")));  // answers in a minute
    // More hung checks than the runtime has workers, each with a time limit.
    constexpr int kChecks = 6;
    std::atomic<int> ended = 0;
    std::vector<std::string> errors(kChecks);
    for (int i = 0; i < kChecks; ++i) {
        f.dispatch("plugin:updater|check", Json{{"timeout", 2500}}, InvocationSettler([&, i](InvocationReply c) {
                       errors[static_cast<std::size_t>(i)] = c.error.is_string() ? c.error.get<std::string>() : "";
                       ++ended;
                   }));
    }
    // Local content on the same runtime is answered while they hang.
    const LocalContentHandler content(compiledAssetBundle(), "https://solvane.tavik.fr", f.runtime);
    std::promise<int> served;
    content.handle(HttpRequest{.method = "GET",
                               .url = "appcontent://localhost/downloads/latest.json",
                               .headers = {},
                               .body = {},
                               .readBody = {}},
                   [&](HttpResponse r) { served.set_value(r.status); });
    EXPECT_EQ(served.get_future().get(), 200);
    EXPECT_EQ(ended.load(), 0);
    // The checks end when their time limit says.
    for (int i = 0; i < 200 && ended.load() < kChecks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ended.load(), kChecks);
    for (const auto& e : errors) EXPECT_NE(e.find("timed out"), std::string::npos) << e;
}
