// The shell: creates the configured windows and their web views, wires them
// to the bridge and the local content handler, and adds the built-in command
// groups to the application's registry.
//
// Threading: created and used on the main thread. The window and web-view
// maps are only touched there; the window and web-view groups read them
// there too, since the bridge dispatches on the main thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/task_runtime.h"
#include "bridge/bridge.h"
#include "bridge/events.h"
#include "bridge/shell_events.h"
#include "commands/groups.h"
#include "content/local_content.h"
#include "platform/window_system.h"

namespace solvane {

class Shell final : public WindowDirectory {
public:
    // Adds the built-in groups and `extraGroups` (test builds) to the
    // application's registry; fails when a name is taken twice.
    static Result<std::unique_ptr<Shell>> create(Application& app, platform::WindowSystem& windows,
                                                 TaskRuntime& runtime, std::vector<CommandGroup> extraGroups = {});

    // Creates every configured window whose `create` flag is set, in order.
    Result<void> createWindows();

    Bridge& bridge() { return *bridge_; }
    // Called (main thread) each time a page of a web view has loaded; set
    // before `createWindows`.
    void onPageLoaded(std::function<void()> hook) { pageLoaded_ = std::move(hook); }
    // An event of the host that every listener of it gets, as it registers,
    // for the rest of this run.
    void retainEvent(const std::string& event, Json payload) { listeners_.retain(event, std::move(payload)); }

    std::shared_ptr<platform::NativeWindow> window(const std::string& label) const override;
    std::shared_ptr<platform::NativeWebview> webview(const std::string& label) const override;
    std::vector<std::string> windowLabels() const override;
    std::vector<std::shared_ptr<platform::NativeWebview>> webviews() const override;
    platform::WindowSystem& windowSystem() const override { return windows_; }

private:
    Shell(Application& app, platform::WindowSystem& windows, TaskRuntime& runtime);
    Result<void> createWindow(const MainWindowSettings& settings);

    Application& app_;
    platform::WindowSystem& windows_;
    TaskRuntime& runtime_;
    std::unique_ptr<Bridge> bridge_;
    std::function<void()> pageLoaded_;
    EventListenerRegistry listeners_;  // a web view's registrations go when its page navigates
    ShellEventDelivery shellEvents_;   // the windows' and web views' own notifications, to those listeners
    std::map<std::string, std::shared_ptr<platform::NativeWindow>> nativeWindows_;
    std::map<std::string, std::shared_ptr<platform::NativeWebview>> nativeWebviews_;
    std::vector<std::unique_ptr<LocalContentHandler>> contentHandlers_;  // one per web view, live with it
};

// The bridge over `app`'s commands, keys, permissions and resources, with the
// scheme form of the platform and the first window's choice of https for its
// schemes: the shell's, and the one the tests assemble the same way.
std::unique_ptr<Bridge> makeBridge(Application& app, SchemeUrlForm urlForm, TaskRuntime& runtime);

// The window and web-view options of a configured window.
platform::WindowOptions windowOptions(const MainWindowSettings& settings);
platform::WebviewOptions webviewOptions(const MainWindowSettings& settings);
// The web view's browser arguments: the configured ones, or the default
// switches plus the proxy's when one is set.
std::string browserArguments(const MainWindowSettings& settings);

}  // namespace solvane
