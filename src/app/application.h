// The application: builder, build step, event loop and end-of-run clean-up.
//
// Threading: the builder and `buildApplication` run on the main thread during
// start-up. The built `Application` is then shared: its context, key and
// script are read-only; the command registry is filled on the main thread
// before the first page loads and read-only afterwards; the resource tables
// carry their own locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "base/result.h"
#include "bridge/command_group.h"
#include "bridge/invoke_key.h"
#include "bridge/resource_table.h"

namespace solvane {

namespace platform {
class WindowSystem;
}
class WindowDirectory;

class Application;

class ApplicationBuilder {
public:
    ApplicationBuilder(std::string senderScript, InvokeKey invokeKey);

    // Registers a plug-in (a command group) after the ones before it. The
    // name of a built-in group fails.
    Result<void> plugin(CommandGroup plugin);

    const std::vector<CommandGroup>& plugins() const { return plugins_; }

private:
    friend Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder, AppContext);
    std::string senderScript_;
    InvokeKey invokeKey_;
    std::vector<CommandGroup> plugins_;
};

class Application {
public:
    const AppContext& context() const { return context_; }
    const AppConfig& config() const { return context_.config; }
    const InvokeKey& invokeKey() const { return invokeKey_; }
    const std::string& senderScript() const { return senderScript_; }
    // The plug-ins after the build step; the shell adds the built-in groups.
    CommandRegistry& commands() { return commands_; }
    const CommandRegistry& commands() const { return commands_; }

    ResourceTables& resources() { return resources_; }
    ResourceTable& appResources() { return resources_.app(); }
    // Created on first use for a label.
    ResourceTable& windowResources(const std::string& label) { return resources_.window(label); }
    ResourceTable& webviewResources(const std::string& label) { return resources_.webview(label); }

    // Empties the application's table, then every window's, then every web
    // view's. Never waits for the event loop; safe from any thread.
    void cleanupBeforeExit();

    // The application's windows, once the shell has made them (main thread:
    // set before the first page loads, read only there).
    const WindowDirectory* windows() const { return windows_; }
    void setWindows(const WindowDirectory* windows) { windows_ = windows; }

private:
    friend Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder, AppContext);
    Application(AppContext context, InvokeKey key, std::string senderScript);

    AppContext context_;
    InvokeKey invokeKey_;
    std::string senderScript_;
    CommandRegistry commands_;
    ResourceTables resources_;
    const WindowDirectory* windows_ = nullptr;
};

// The build step: takes ownership of builder and context and initialises the
// plug-ins in registration order.
Result<std::unique_ptr<Application>> buildApplication(ApplicationBuilder builder, AppContext context);

using WindowFactory = std::function<Result<void>(Application&)>;

// Writes `message` and a line feed to standard error, shows it to the user
// where the window system has a place for it (`showFatalError`, once the
// window system is set with `showFatalErrorsWith`), and exits with status 1.
[[noreturn]] void fatal(std::string_view message);
void showFatalErrorsWith(platform::WindowSystem& windows);

}  // namespace solvane
