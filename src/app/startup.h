// The start-up sequence: key, sender script, builder, plug-ins, context on
// its own thread, build, event loop.
#pragma once

#include <functional>
#include <string_view>

#include "app/app_config.h"
#include "app/application.h"
#include "platform/traits.h"
#include "updater/install/installer_choice.h"

namespace solvane {

namespace platform {
class WindowSystem;
}

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct StartupParts {
    platform::WindowSystem& windows;
    std::function<AppContext(const AssetBundle*)> createContext = createAppContext;
    const AssetBundle* assets = nullptr;
    WindowFactory createWindows;
    platform::PlatformTraits platform;  // the window system's
    // How this system installs an update.
    std::shared_ptr<const UpdateInstaller> installer = thisSystemsUpdateInstaller();
};

// Builds the context on a named thread with an 8 MiB stack. A throwing
// builder ends the process with status 101 after one line on stderr.
AppContext createContextOnThread(const StartupParts& parts);

// Never returns: the event loop, or a fatal error, ends the process.
[[noreturn]] void run(StartupParts parts);

}  // namespace solvane
