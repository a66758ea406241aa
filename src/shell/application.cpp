/*
 * Takes the application from builder to process exit. buildApplication moves the builder's parts
 * into an Application and initialises its plug-ins; runEventLoop then creates the windows, runs
 * the setup hook and, once the loop ends, clears the resource tables and exits. Build failures
 * come back as a Result, while a failure in the ready callback ends the process through fatal.
 */
#include "shell/application.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/window_system.h"

namespace solvane {

bool isReservedPluginName(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kReserved = {
        "core", "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window", "__BRIDGE_CHANNEL__"};
    for (auto r : kReserved)
        if (r == name) return true;
    return false;
}

// The default hook succeeds without doing anything, so runSetupHook can call setup_ unchecked when
// none was given.
ApplicationBuilder::ApplicationBuilder(std::string senderScript, InvokeKey invokeKey)
    : senderScript_(std::move(senderScript)), invokeKey_(invokeKey), setup_([](Application&) { return Result<void>(); }) {}

Result<void> ApplicationBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    if (isReservedPluginName(plugin->name()))
        return fail("plugin name `" + std::string(plugin->name()) + "` is reserved by a built-in command group");
    plugins_.push_back(std::move(plugin));
    return {};
}

Application::Application(AppContext context, InvokeKey key, std::string senderScript)
    : context_(std::move(context)), invokeKey_(key), senderScript_(std::move(senderScript)) {}

Plugin* Application::findPlugin(std::string_view name) const {
    for (const auto& p : plugins_)
        if (p->name() == name) return p.get();
    return nullptr;
}

ResourceTable& Application::windowResources(const std::string& label) {
    std::lock_guard lock(tablesMutex_);
    // The map holds the table by pointer and no entry is erased here, so the returned reference
    // stays good after the lock is released.
    auto& slot = windowResources_[label];
    if (!slot) slot = std::make_unique<ResourceTable>();
    return *slot;
}

ResourceTable& Application::webviewResources(const std::string& label) {
    std::lock_guard lock(tablesMutex_);
    auto& slot = webviewResources_[label];
    if (!slot) slot = std::make_unique<ResourceTable>();
    return *slot;
}

void Application::cleanupBeforeExit() {
    appResources_.clear();
    // The mutex is not recursive and stays held while the tables empty, so nothing run by clear
    // may ask for a window or web-view table on this thread.
    std::lock_guard lock(tablesMutex_);
    for (auto& [label, table] : windowResources_) table->clear();
    for (auto& [label, table] : webviewResources_) table->clear();
}

Result<void> Application::runSetupHook() { return setup_(*this); }

Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder builder, AppContext context) {
    std::unique_ptr<Application> app(
        new Application(std::move(context), builder.invokeKey_, std::move(builder.senderScript_)));
    app->plugins_ = std::move(builder.plugins_);
    app->setup_ = std::move(builder.setup_);
    for (auto& plugin : app->plugins_) {
        // The plug-ins are all in app by now, so one can find another that is not yet initialised.
        // The first failure ends the build and destroys app.
        if (auto r = plugin->initialize(*app); !r)
            return fail("failed to initialize plugin `" + std::string(plugin->name()) + "`: " + r.error());
    }
    return app;
}

void runEventLoop(std::unique_ptr<Application> app, platform::WindowSystem& windows, WindowFactory createWindows) {
    Application& application = *app;
    const int code = windows.runEventLoop([&] {
        if (auto r = createWindows(application); !r) fatal("Failed to setup app: " + r.error());
        if (auto r = application.runSetupHook(); !r) fatal("Failed to setup app: " + r.error());
    });
    // std::exit does not unwind this frame, so app is never destroyed and its tables have to be
    // emptied here.
    application.cleanupBeforeExit();
    std::fflush(nullptr);
    std::exit(code);
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace solvane
