// The shell: creates the configured windows and their web views, wires them
// to the bridge and the local content handler, and serves the shell's own
// command groups (app, window, webview, path; image, menu and tray answer
// that they are not available).
//
// Threading: created and used on the main thread. The window and web-view
// maps are only touched there; commands of the shell's groups run there too,
// since the bridge dispatches on the main thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "content/local_content.h"
#include "platform/window_system.h"
#include "shell/application.h"
#include "shell/task_runtime.h"

namespace solvane {

class Shell {
public:
    Shell(Application& app, platform::WindowSystem& windows, TaskRuntime& runtime);

    // Creates every configured window whose `create` flag is set, in order.
    Result<void> createWindows();

    Application& app() { return app_; }
    platform::WindowSystem& windowSystem() { return windows_; }
    Bridge& bridge() { return *bridge_; }
    std::shared_ptr<platform::NativeWindow> window(const std::string& label) const;
    std::shared_ptr<platform::NativeWebview> webview(const std::string& label) const;
    std::vector<std::string> windowLabels() const;
    std::vector<std::shared_ptr<platform::NativeWebview>> webviews() const;
    const MainWindowSettings* settingsOf(const std::string& windowLabel) const;

private:
    Result<void> createWindow(const MainWindowSettings& settings);

    Application& app_;
    platform::WindowSystem& windows_;
    TaskRuntime& runtime_;
    std::unique_ptr<Bridge> bridge_;
    std::map<std::string, std::shared_ptr<platform::NativeWindow>> nativeWindows_;
    std::map<std::string, std::shared_ptr<platform::NativeWebview>> nativeWebviews_;
    std::vector<std::unique_ptr<LocalContentHandler>> contentHandlers_;  // one per web view, live with it
};

// The shell's command groups, registered with the bridge by `Shell`.
void addShellCommandGroups(Shell& shell, Bridge& bridge);

}  // namespace solvane
