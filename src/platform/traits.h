// What differs between the platforms, as typed values: how the web view
// reaches custom schemes, the operating-system name the page scripts report,
// and the separators of file paths. (How an update is installed is the
// application's choice of an UpdateInstaller, src/updater/install/installer_choice.h.)
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace solvane::platform {

enum class SchemeUrlForm {
    LocalhostSubdomain,  // http://<scheme>.localhost/... (WebView2)
    CustomScheme,        // <scheme>://localhost/... (WebKitGTK)
};

// Made with every value given: a forgotten one must not silently be another
// system's (there is no default), so a struct holding traits needs them.
struct PlatformTraits {
    constexpr PlatformTraits(std::string_view os, SchemeUrlForm form, std::string_view separator,
                             std::string_view delimiter)
        : osName(os), urlForm(form), pathSeparator(separator), pathDelimiter(delimiter) {}

    std::string_view osName;  // as the page scripts report it
    SchemeUrlForm urlForm;
    std::string_view pathSeparator;
    std::string_view pathDelimiter;  // between the entries of a path list
};

// The web view's own schemes: the bridge's and the local content's.
inline constexpr std::string_view kBridgeScheme = "ipc";
inline constexpr std::string_view kLocalContentScheme = "appcontent";
inline constexpr std::array<std::string_view, 2> kWebviewSchemes = {kBridgeScheme, kLocalContentScheme};

// Where a page reaches scheme `name`: "<name>://localhost" (WebKitGTK) or
// "http[s]://<name>.localhost" (WebView2).
inline std::string schemeOrigin(SchemeUrlForm form, std::string_view name, bool https) {
    if (form == SchemeUrlForm::CustomScheme) return std::string(name) + "://localhost";
    return std::string(https ? "https://" : "http://") + std::string(name) + ".localhost";
}
// The form every scheme request reaches its handler in, on every platform:
// "<name>://localhost" (the web-view layer rewrites WebView2's).
inline std::string canonicalSchemeOrigin(std::string_view name) {
    return schemeOrigin(SchemeUrlForm::CustomScheme, name, false);
}

inline constexpr PlatformTraits kWindowsTraits{"windows", SchemeUrlForm::LocalhostSubdomain, "\\", ";"};
inline constexpr PlatformTraits kLinuxTraits{"linux", SchemeUrlForm::CustomScheme, "/", ":"};

}  // namespace solvane::platform
