// What differs for the page between the platforms, as typed values: how the
// web view reaches custom schemes, the operating-system name the page scripts
// report, and the separators of file paths.
#pragma once

#include <string_view>

namespace solvane::platform {

enum class SchemeUrlForm {
    LocalhostSubdomain,  // http://<scheme>.localhost/... (WebView2)
    CustomScheme,        // <scheme>://localhost/... (WebKitGTK)
};

struct PlatformTraits {
    std::string_view osName;  // as the page scripts report it
    SchemeUrlForm urlForm;
    std::string_view pathSeparator;
    std::string_view pathDelimiter;  // between the entries of a path list
};

inline constexpr PlatformTraits kWindowsTraits{"windows", SchemeUrlForm::LocalhostSubdomain, "\\", ";"};
inline constexpr PlatformTraits kLinuxTraits{"linux", SchemeUrlForm::CustomScheme, "/", ":"};

}  // namespace solvane::platform
