#include "app/application.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/window_system.h"

namespace solvane {

ApplicationBuilder::ApplicationBuilder(std::string senderScript, InvokeKey invokeKey)
    : senderScript_(std::move(senderScript)), invokeKey_(invokeKey) {}

Result<void> ApplicationBuilder::plugin(CommandGroup plugin) {
    if (isReservedGroupName(plugin.name()))
        return fail("plugin name `" + plugin.name() + "` is reserved by a built-in command group");
    plugins_.push_back(std::move(plugin));
    return {};
}

Application::Application(AppContext context, InvokeKey key, std::string senderScript)
    : context_(std::move(context)), invokeKey_(key), senderScript_(std::move(senderScript)) {}

void Application::cleanupBeforeExit() {
    resources_.clear();
}

Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder builder, AppContext context) {
    std::unique_ptr<Application> app(
        new Application(std::move(context), builder.invokeKey_, std::move(builder.senderScript_)));
    // Read through `app`, as `context` has already been moved from.
    const PluginSetup setup{app->config().plugins, app->context().productInfo.version, app->config().productName};
    for (auto& plugin : builder.plugins_) {
        const std::string name = plugin.name();
        // The first failure ends the build: later plug-ins are not initialised and the partly
        // filled application is destroyed.
        if (auto r = plugin.initialize(setup); !r)
            return fail("failed to initialize plugin `" + name + "`: " + r.error());
        TRY(app->commands_.add(std::move(plugin)));
    }
    return app;
}

namespace {
// Set once at start-up on the main thread, before anything can fail there.
platform::WindowSystem* gFatalErrorDisplay = nullptr;
}  // namespace

void showFatalErrorsWith(platform::WindowSystem& windows) {
    gFatalErrorDisplay = &windows;
}

void fatal(std::string_view message) {
    // The first failure is the one told. Another thread's that comes while it
    // is shown waits for the end; one on the same thread (raised under the
    // error box) ends the process at once.
    static std::atomic<bool> ending{false};
    static std::atomic<std::thread::id> teller{};
    if (ending.exchange(true)) {
        if (teller.load() == std::this_thread::get_id()) std::_Exit(1);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    teller.store(std::this_thread::get_id());
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    if (gFatalErrorDisplay) gFatalErrorDisplay->showFatalError(message);
    std::exit(1);
}

}  // namespace solvane
