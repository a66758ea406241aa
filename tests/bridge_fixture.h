// A bridge over a real application with a recording web view.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/shell.h"
#include "base/task_runtime.h"
#include "bridge/bridge.h"
#include "commands/groups.h"
#include "updater/install/launched_installer.h"

namespace solvane::testing {

inline constexpr const char* kTestKey = "0123456789abcdefghij";

// Records every script handed to it.
class RecordingWebview final : public platform::Webview {
public:
    explicit RecordingWebview(std::string windowLabel = "main") : window_(std::move(windowLabel)) {}
    const std::string& label() const override { return label_; }
    const std::string& windowLabel() const override { return window_; }
    Result<void> evaluateScript(std::string script) override {
        std::lock_guard lock(mutex_);
        if (gone) return fail("the web view is gone");
        scripts_.push_back(std::move(script));
        return {};
    }
    // Runs `then` at once: every script handed over is on record already.
    void afterScripts(std::chrono::milliseconds patience, std::function<void()> then) override {
        waits.push_back(patience);
        then();
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        std::vector<std::string>().swap(scripts_);
    }
    bool gone = false;
    std::vector<std::chrono::milliseconds> waits;  // each afterScripts' patience, in order

private:
    std::string label_ = "main";
    std::string window_;
    mutable std::mutex mutex_;
    std::vector<std::string> scripts_;
};

// Records what the process group asks for; ending the process is refused
// (a test that reaches it has failed).
class RecordingProcess final : public ProcessControl {
public:
    std::vector<std::string> startupArguments() const override { return arguments; }
    bool requestExit(int code) override {
        exitRequests.push_back(code);
        return loopRunning;
    }
    void restartOnExit() override { restart = true; }
    void cleanupBeforeExit() override { ++cleanups; }
    [[noreturn]] void exitNow(int code) override { throw std::runtime_error("exitNow(" + std::to_string(code) + ")"); }
    [[noreturn]] void terminate(int code) override {
        throw std::runtime_error("terminate(" + std::to_string(code) + ")");
    }
    void showWindows(bool) override {}

    std::vector<std::string> arguments;
    std::vector<int> exitRequests;
    bool loopRunning = true;
    bool restart = false;
    int cleanups = 0;
};

inline RecordingProcess& testProcess() {
    static RecordingProcess process;
    return process;
}

// How a fixture's application is made: the plug-ins (process and updater
// unless a test gives others) and changes to the compiled-in context.
struct FixtureOptions {
    SchemeUrlForm form = SchemeUrlForm::LocalhostSubdomain;
    std::optional<std::vector<CommandGroup>> plugins;
    std::function<void(AppContext&)> adjustContext;
};

struct BridgeFixture {
    explicit BridgeFixture(SchemeUrlForm form = SchemeUrlForm::LocalhostSubdomain)
        : BridgeFixture(FixtureOptions{.form = form, .plugins = {}, .adjustContext = {}}) {}
    explicit BridgeFixture(FixtureOptions options) {
        ApplicationBuilder builder("sender", InvokeKey(kTestKey));
        if (!options.plugins)
            options.plugins = std::vector<CommandGroup>{processGroup(testProcess()),
                                                        updaterGroup({.installer = launchedInstaller()})};
        for (auto& plugin : *options.plugins) (void)builder.plugin(std::move(plugin));
        AppContext context = createAppContext({});
        // Any update check a test (or the fuzzer) reaches stays on loopback
        // and fails at once: nothing listens on port 9.
        context.config.plugins["updater"]["endpoints"] = {"https://127.0.0.1:9/downloads/latest.json"};
        if (options.adjustContext) options.adjustContext(context);
        auto built = buildApplication(std::move(builder), std::move(context));
        app = std::move(*built);
        (void)app->commands().add(resourcesGroup());
        (void)app->commands().add(channelFetchGroup());
        bridge = makeBridge(*app, options.form, runtime);
        bridge->setDiagnosticSink([this](std::string_view line) { diagnostics.emplace_back(line); });
    }

    // Dispatches and returns the reply, or nothing when none came.
    std::optional<InvocationReply> call(std::string command, Json args, std::string origin,
                                        std::shared_ptr<platform::Webview> view = nullptr, std::string key = kTestKey) {
        if (!view) view = webview;
        CommandRequest r;
        r.command = std::move(command);
        r.callback = 1;
        r.error = 2;
        r.body = std::move(args);
        r.invokeKey = std::move(key);
        r.originUrl = *Url::parse(origin);
        r.windowLabel = view->windowLabel();
        r.webviewLabel = view->label();
        std::optional<InvocationReply> reply;
        bridge->dispatch(std::move(r), view, InvocationSettler([&reply](InvocationReply c) { reply = std::move(c); }));
        return reply;
    }

    // Dispatches as a page of the service and hands the reply to `respond`,
    // from whichever thread the command answers on.
    void dispatch(std::string command, Json args, InvocationSettler respond) {
        CommandRequest r;
        r.command = std::move(command);
        r.body = std::move(args);
        r.invokeKey = kTestKey;
        r.originUrl = *Url::parse("https://solvane.tavik.fr");
        r.windowLabel = r.webviewLabel = "main";
        bridge->dispatch(std::move(r), webview, std::move(respond));
    }
    // Dispatches as a page of the service and waits for the reply.
    InvocationReply await(std::string command, Json args) {
        std::promise<InvocationReply> reply;
        dispatch(std::move(command), std::move(args),
                 InvocationSettler([&reply](InvocationReply c) { reply.set_value(std::move(c)); }));
        return reply.get_future().get();
    }

    TaskRuntime runtime{2};
    std::unique_ptr<Application> app;
    std::unique_ptr<Bridge> bridge;
    std::shared_ptr<RecordingWebview> webview = std::make_shared<RecordingWebview>();
    std::vector<std::string> diagnostics;
};

// One fixture for the whole process (fuzz targets).
inline BridgeFixture& sharedBridgeFixture() {
    static BridgeFixture fixture;
    return fixture;
}

inline std::string errorText(const std::optional<InvocationReply>& r) {
    if (!r || r->kind != InvocationReply::Kind::ErrorValue || !r->error.is_string()) return "<no error reply>";
    return r->error.get<std::string>();
}

}  // namespace solvane::testing
