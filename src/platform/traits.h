// What differs between the platforms, as typed values: how the web view
// reaches custom schemes, the operating-system name the page scripts report,
// the separators of file paths, and how an update is installed.
#pragma once

#include <string_view>

namespace solvane::platform {

// How a verified update is installed.
enum class UpdateInstall {
    OpenInstaller,      // the package is an installer that the system's shell opens
    ReplaceExecutable,  // the package is the new executable, renamed over the running one
};

enum class SchemeUrlForm {
    LocalhostSubdomain,  // http://<scheme>.localhost/... (WebView2)
    CustomScheme,        // <scheme>://localhost/... (WebKitGTK)
};

struct PlatformTraits {
    std::string_view osName;  // as the page scripts report it
    SchemeUrlForm urlForm;
    std::string_view pathSeparator;
    std::string_view pathDelimiter;  // between the entries of a path list
    std::string_view updateTarget;   // the release manifest's name of this system
    UpdateInstall updateInstall;
};

inline constexpr PlatformTraits kWindowsTraits{"windows", SchemeUrlForm::LocalhostSubdomain, "\\", ";",
                                               "windows", UpdateInstall::OpenInstaller};
inline constexpr PlatformTraits kLinuxTraits{"linux", SchemeUrlForm::CustomScheme,     "/", ":",
                                             "linux", UpdateInstall::ReplaceExecutable};

}  // namespace solvane::platform
