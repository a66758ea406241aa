// The compiled-in configuration. Built once on the context thread at start-up
// and read-only afterwards: every field is const after `createAppContext`
// returns, so any thread may read it without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.h"
#include "base/url.h"

namespace solvane {

class AssetBundle;
struct PermissionTables;

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

struct MainWindowSettings {
    std::string label = "main";
    bool create = true;
    Url url;  // the first page loaded
    std::optional<std::string> userAgent;
    bool dragDropEnabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800;
    double height = 600;
    std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool alwaysOnBottom = false;
    bool alwaysOnTop = false;
    bool visibleOnAllWorkspaces = false;
    bool contentProtected = false;
    bool skipTaskbar = false;
    std::optional<std::string> windowClassname;
    std::optional<Theme> theme;
    TitleBarStyle titleBarStyle = TitleBarStyle::Visible;
    bool hiddenTitle = false;
    bool acceptFirstMouse = false;
    std::optional<std::string> tabbingIdentifier;
    std::optional<std::string> additionalBrowserArgs;
    bool shadow = true;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<Url> proxyUrl;
    bool zoomHotkeysEnabled = false;
    bool browserExtensionsEnabled = false;
    bool useHttpsScheme = false;
    std::optional<bool> devtools;
    std::optional<Rgba> backgroundColor;
    bool javascriptDisabled = false;
    bool allowLinkPreview = true;
    bool disableInputAccessoryView = false;
    std::optional<std::string> dataDirectory;
    ScrollBarStyle scrollBarStyle = ScrollBarStyle::Default;
    bool generalAutofillEnabled = true;
};

struct SecuritySettings {
    std::optional<std::string> contentSecurityPolicy;  // none
    bool freezePrototype = false;
    std::string pattern = "brownfield";
};

struct BuildSettings {
    Url developmentUrl;
    std::string frontendDist = "../public";
};

struct DiskImageSettings {
    int windowWidth = 660, windowHeight = 400;
    int appX = 180, appY = 170;
    int applicationsLinkX = 480, applicationsLinkY = 170;
};

struct PackagingSettings {
    std::vector<std::string> icons;
    std::string macOsMinimumSystemVersion = "10.13";
    std::string iosMinimumSystemVersion = "14.0";
    std::string rpmRelease = "1";
    DiskImageSettings diskImage;
};

struct AppConfig {
    std::string productName;
    std::string version;
    std::string identifier;
    std::vector<MainWindowSettings> windows;
    SecuritySettings security;
    BuildSettings build;
    PackagingSettings packaging;
    nlohmann::ordered_json plugins;  // plug-in name -> that plug-in's settings
};

struct ProductInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string packageName;
};

constexpr std::size_t kWindowIconSide = 32;
constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

// Everything start-up hands from the context thread to the build step.
struct AppContext {
    AppConfig config;
    const AssetBundle* assets = nullptr;                                // the compiled-in public folder
    std::span<const std::uint8_t, kWindowIconBytes> defaultWindowIcon;  // RGBA, rows top to bottom
    ProductInfo productInfo;
    std::shared_ptr<const PermissionTables> permissions;  // resolved from the compiled-in grant
};

// The service's web address compiled into this build.
std::string serviceOrigin();

// Builds the compiled-in context around `bundle` (the compiled-in public
// folder; none in tests that serve no local content). Throws when a
// compiled-in text is malformed; start-up turns that into exit status 101.
AppContext createAppContext(const AssetBundle* bundle);

}  // namespace solvane
