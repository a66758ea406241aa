/*
 * Builds the application's startup context from values fixed at build time: one main window, the
 * updater entry, the resolved permissions and the product details. The window's page, the updater
 * endpoint, the development URL and the permission grant all derive from the same service origin,
 * so changing the scheme or host moves them together. Compiled-in text that fails to parse or
 * resolve raises a runtime_error, so no partly filled context is returned.
 */
#include "app/app_config.h"

#include <stdexcept>

#include "base/build_config.h"
#include "base/build_values.h"
#include "base/embedded.h"
#include "bridge/permission_vocabulary.h"
#include "bridge/permissions.h"

SOLVANE_DECLARE_EMBEDDED(window_icon)

namespace solvane {
namespace {

// Turns a parse failure into an exception that quotes the text, for URLs built from compiled-in
// values. The check must come before value() moves the result out.
Url mustParse(const std::string& text) {
    auto url = Url::parse(text);
    if (!url) throw std::runtime_error("compiled-in URL `" + text + "` is invalid: " + url.error());
    return std::move(url).value();
}

MainWindowSettings mainWindow() {
    MainWindowSettings w;
    w.label = "main";
    w.create = true;
    // The window opens on the service's own page, not on an entry of the asset bundle.
    w.url = mustParse(serviceOrigin() + "/home");
    w.userAgent =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0 ViduzivIzarari/1.0";
    w.dragDropEnabled = true;
    w.center = true;
    w.width = 1280;
    w.height = 840;
    w.minWidth = 960;
    w.minHeight = 640;
    w.title = SOLVANE_PRODUCT_NAME;
    w.backgroundColor = Rgba{255, 251, 235, 255};
    w.generalAutofillEnabled = true;
    return w;
}

nlohmann::ordered_json updaterEntry() {
    nlohmann::ordered_json entry = {
        {"endpoints", {serviceOrigin() + "/downloads/latest.json"}},
        {"pubkey", std::string(buildValues().updaterPubkey)},
        {"windows", {{"installMode", "passive"}}},
        {"dialog", false},
    };
    // A development build talks to a loopback stand-in of the service over
    // plain HTTP; the product build (https) never sets this.
    if (buildValues().serviceScheme != "https") entry["dangerousInsecureTransportProtocol"] = true;
    return entry;
}

}  // namespace

std::string serviceOrigin() {
    return std::string(buildValues().serviceScheme) + "://" + std::string(buildValues().serviceHost);
}

// The bundle pointer is passed on without a null check.
AppContext createAppContext(const AssetBundle* bundle) {
    AppContext ctx{.config = {},
                   .assets = bundle,
                   .defaultWindowIcon = std::span<const std::uint8_t, kWindowIconBytes>(embedded::window_icon().data(),
                                                                                        kWindowIconBytes),
                   .productInfo = {},
                   .permissions = {}};
    if (embedded::window_icon().size() != kWindowIconBytes)
        throw std::runtime_error("compiled-in window icon is not 32x32 RGBA");

    AppConfig& c = ctx.config;
    c.productName = SOLVANE_PRODUCT_NAME;
    c.version = buildValues().version;
    c.identifier = SOLVANE_IDENTIFIER;
    c.windows.push_back(mainWindow());
    c.build.developmentUrl = mustParse(serviceOrigin() + "/");
    c.build.frontendDist = "../public";
    c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
    c.plugins = {{"updater", updaterEntry()}};

    // The grant is made for the same origin the window loads. The resolved tables are then shared
    // as const, so holders cannot alter them through this pointer.
    auto tables = resolvePermissions(productGrant(serviceOrigin()), permissionVocabulary());
    if (!tables) throw std::runtime_error("compiled-in permissions do not resolve: " + tables.error());
    ctx.permissions = std::make_shared<const PermissionTables>(std::move(*tables));

    // Parses the text already stored in the config, so both forms of the version agree.
    auto version = SemVer::parse(c.version);
    if (!version) throw std::runtime_error("compiled-in version is invalid: " + version.error());
    ctx.productInfo = ProductInfo{.name = SOLVANE_PRODUCT_NAME,
                                  .version = std::move(*version),
                                  .authors = "tavik",
                                  .description = "Solvane \u2014 G\u00e9rez votre collection d'anime",
                                  .packageName = SOLVANE_PACKAGE_NAME};
    return ctx;
}

}  // namespace solvane
