// The application: builder, build step, event loop and end-of-run clean-up.
//
// Threading: the builder and `buildApplication` run on the main thread during
// start-up. The built `Application` is then shared: its context, key, script
// and plug-ins are read-only; the resource tables carry their own locks, and
// the label-to-table maps are guarded by `tablesMutex_`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/resource_table.h"
#include "shell/app_config.h"
#include "shell/invoke_key.h"
#include "shell/plugin.h"
#include "shell/result.h"

namespace solvane {

namespace platform {
class WindowSystem;
}

class Application;
using SetupHook = std::function<Result<void>(Application&)>;

// Names of the built-in command groups; no plug-in may take one.
bool isReservedPluginName(std::string_view name);

class ApplicationBuilder {
public:
    ApplicationBuilder(std::string senderScript, InvokeKey invokeKey);

    // Registers a plug-in after the ones before it. A reserved name fails.
    Result<void> plugin(std::unique_ptr<Plugin> plugin);
    void setup(SetupHook hook) { setup_ = std::move(hook); }

    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

private:
    friend Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder, AppContext);
    std::string senderScript_;
    InvokeKey invokeKey_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
};

class Application {
public:
    const AppContext& context() const { return context_; }
    const AppConfig& config() const { return context_.config; }
    const InvokeKey& invokeKey() const { return invokeKey_; }
    const std::string& senderScript() const { return senderScript_; }
    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
    Plugin* findPlugin(std::string_view name) const;

    ResourceTable& appResources() { return appResources_; }
    // Created on first use for a label.
    ResourceTable& windowResources(const std::string& label);
    ResourceTable& webviewResources(const std::string& label);

    // Empties the application's table, then every window's, then every web
    // view's. Never waits for the event loop; safe from any thread.
    void cleanupBeforeExit();

    Result<void> runSetupHook();

private:
    friend Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder, AppContext);
    Application(AppContext context, InvokeKey key, std::string senderScript);

    AppContext context_;
    InvokeKey invokeKey_;
    std::string senderScript_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;

    ResourceTable appResources_;
    std::mutex tablesMutex_;  // guards the two maps below (not the tables' contents)
    std::map<std::string, std::unique_ptr<ResourceTable>> windowResources_;
    std::map<std::string, std::unique_ptr<ResourceTable>> webviewResources_;
};

// The build step: takes ownership of builder and context and initialises the
// plug-ins in registration order.
Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder builder, AppContext context);

using WindowFactory = std::function<Result<void>(Application&)>;

// Runs the event loop; on its ready event creates the configured windows and
// runs the start-up hook. Ends the process with the loop's exit code.
[[noreturn]] void runEventLoop(std::unique_ptr<Application> app, platform::WindowSystem& windows,
                               WindowFactory createWindows);

// Writes `message` and a line feed to standard error and exits with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace solvane
