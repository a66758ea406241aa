// The command groups of the client, one per file in this folder. Each group
// takes its name from the permission vocabulary (so a group name is written
// once) and is a table from command name to handler.
//
// Threading: groups are made on the main thread at start-up. Handlers of the
// window, web-view and app groups run on the main thread (the bridge
// dispatches there); the updater's handlers run each on a thread of its own
// (`onOwnThread`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command_group.h"
#include "bridge/events.h"
#include "platform/window_system.h"
#include "updater/install/installer.h"

namespace solvane {

// What the window and web-view groups look up; the shell provides it.
// Main thread only.
class WindowDirectory {
public:
    virtual ~WindowDirectory() = default;
    virtual std::shared_ptr<platform::NativeWindow> window(const std::string& label) const = 0;
    virtual std::shared_ptr<platform::NativeWebview> webview(const std::string& label) const = 0;
    virtual std::vector<std::string> windowLabels() const = 0;
    virtual std::vector<std::shared_ptr<platform::NativeWebview>> webviews() const = 0;
    virtual platform::WindowSystem& windowSystem() const = 0;
};

// What the process and updater groups ask of the running application; the
// application provides it. Every member may be called from any thread.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // The arguments the application was started with, without the program path.
    virtual std::vector<std::string> startupArguments() const = 0;
    // Asks the event loop to end with `code`; false when the loop is gone.
    virtual bool requestExit(int code) = 0;
    // Asks for a new instance of the executable once the application has ended.
    virtual void restartOnExit() = 0;
    // The end-of-run clean-up: empties the resource tables; never waits for the loop.
    virtual void cleanupBeforeExit() = 0;
    // For a loop that is gone: the clean-up, the restart when one was asked
    // for, then the end of the process with `code`.
    [[noreturn]] virtual void exitNow(int code) = 0;
    // Ends the process at once with `code`: nothing more is cleaned up.
    [[noreturn]] virtual void terminate(int code) = 0;
    // Hides (false) or shows (true) every window of the application; returns
    // at once (the windows change on the main thread).
    virtual void showWindows(bool shown) = 0;
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

// A built-in group named after its record in the permission vocabulary.
CommandGroup builtinGroup(std::string_view name);

CommandGroup appGroup(AppInfo info);                                                       // app.cpp
CommandGroup windowGroup(const WindowDirectory& windows);                                  // window.cpp
CommandGroup webviewGroup(const WindowDirectory& windows);                                 // webview.cpp
CommandGroup pathGroup(std::string identifier);                                            // path.cpp
CommandGroup resourcesGroup();                                                             // resources.cpp
CommandGroup channelFetchGroup();                                                          // channel.cpp
CommandGroup eventGroup(EventListenerRegistry& registry, const WindowDirectory& windows);  // event.cpp
// Groups whose commands exist in the permissions but have nothing to act on
// in this client (images, menus, tray icons): each command answers that it
// is not available.
std::vector<CommandGroup> unavailableGroups();  // unavailable.cpp

// The plug-ins.
CommandGroup processGroup(ProcessControl& control);  // process.cpp

struct UpdaterGroupOptions {
    // How this system installs an update (the application's choice).
    std::shared_ptr<const UpdateInstaller> installer;
    // Installation ends the process through it; without it, installing fails.
    ProcessControl* control = nullptr;
    // Extra trust anchors for HTTPS (tests with their own certificate authority).
    std::optional<std::string> caFile = {};
};
CommandGroup updaterGroup(UpdaterGroupOptions options);  // updater.cpp

// The built-in groups, made for the shell.
std::vector<CommandGroup> builtinGroups(AppInfo info, const WindowDirectory& windows, EventListenerRegistry& listeners);

}  // namespace solvane
