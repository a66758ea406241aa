// The compiled-in configuration and the updater's settings decoding.
#include <gtest/gtest.h>

#include "app/app_config.h"
#include "app/shell.h"
#include "base/build_values.h"
#include "updater/updater_settings.h"

using namespace solvane;
using Json = nlohmann::ordered_json;

TEST(AppConfig, MainWindowAndProductValues) {
    const AppContext ctx = createAppContext({});
    const AppConfig& c = ctx.config;
    EXPECT_EQ(c.productName, "Solvane");
    EXPECT_EQ(c.version, "1.0.23");
    EXPECT_EQ(c.identifier, "fr.tavik.solvane");
    // Fatal, because indexing an empty vector below would be undefined.
    ASSERT_EQ(c.windows.size(), 1u);
    const MainWindowSettings& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    // Built from the service origin of this build, so the test follows a change of host without an
    // edit.
    EXPECT_EQ(w.url.toString(), serviceOrigin() + "/home");
    // The optional must hold a value before the next line reads it, and just the end of that value
    // is pinned.
    ASSERT_TRUE(w.userAgent);
    EXPECT_TRUE(w.userAgent->ends_with(" ViduzivIzarari/1.0"));
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 840);
    EXPECT_EQ(w.minWidth, 960);
    EXPECT_EQ(w.minHeight, 640);
    // An empty optional means that no maximum is set, which is not the same as a maximum of 0. The
    // same reading applies to the browser arguments and the proxy below.
    EXPECT_FALSE(w.maxWidth);
    EXPECT_TRUE(w.center);
    EXPECT_EQ(w.title, "Solvane");
    // The same opaque cream that the icon test finds at the centre of the window icon. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(w.backgroundColor, (Rgba{255, 251, 235, 255}));
    EXPECT_FALSE(w.zoomHotkeysEnabled);
    EXPECT_FALSE(w.incognito);
    EXPECT_FALSE(w.useHttpsScheme);
    EXPECT_TRUE(w.generalAutofillEnabled);
    EXPECT_TRUE(w.decorations);
    EXPECT_FALSE(w.additionalBrowserArgs);
    EXPECT_FALSE(w.proxyUrl);
    EXPECT_FALSE(c.security.contentSecurityPolicy);
    EXPECT_FALSE(c.security.freezePrototype);
    EXPECT_EQ(c.security.pattern, "brownfield");
    EXPECT_EQ(c.build.developmentUrl.toString(), serviceOrigin() + "/");
    EXPECT_EQ(c.build.frontendDist, "../public");
    // First and last are checked by position, so reordering the list fails here even if the same
    // icons are in it.
    EXPECT_EQ(c.packaging.icons.front(), "icons/32x32.png");
    EXPECT_EQ(c.packaging.icons.back(), "icons/icon.ico");

    EXPECT_EQ(ctx.productInfo.name, "Solvane");
    EXPECT_EQ(ctx.productInfo.authors, "tavik");
    EXPECT_EQ(ctx.productInfo.packageName, "solvane");
    // The dash and the accents are written as escapes, so the comparison does not hang on how the
    // source file's encoding is read.
    EXPECT_EQ(ctx.productInfo.description, "Solvane \u2014 G\u00e9rez votre collection d'anime");
    // Compared as a parsed version and not as text; the next line checks that versions are
    // ordered, with 1.0.23 before 1.0.24.
    EXPECT_EQ(ctx.productInfo.version, *SemVer::parse("1.0.23"));
    EXPECT_LT(ctx.productInfo.version, *SemVer::parse("1.0.24"));
}

TEST(AppConfig, UpdaterEntryDecodes) {
    const AppContext ctx = createAppContext({});
    const Json& entry = ctx.config.plugins.at("updater");
    // The settings decoder does not use this key. It may stay in the entry because unknown keys
    // are skipped, as the decoding table below shows.
    EXPECT_EQ(entry.at("dialog"), false);
    auto settings = decodeUpdaterEntry(ctx.config.plugins);
    ASSERT_TRUE(settings.ok()) << settings.error();
    // Exactly one endpoint, checked before it is indexed.
    ASSERT_EQ(settings->endpoints.size(), 1u);
    EXPECT_EQ(settings->endpoints[0].toString(), serviceOrigin() + "/downloads/latest.json");
    EXPECT_EQ(settings->pubkey, buildValues().updaterPubkey);
    // Pins the length as well, since the comparison above would also hold if the build value
    // itself were cut short.
    EXPECT_EQ(settings->pubkey.size(), 152u);
    EXPECT_EQ(settings->windows.installMode, WindowsInstallMode::Passive);
    EXPECT_TRUE(settings->windows.installerArgs.empty());
    EXPECT_FALSE(settings->dangerousAcceptInvalidCerts);
    EXPECT_FALSE(settings->dangerousAcceptInvalidHostnames);
}

TEST(AppConfig, WindowIconIsRawRgbaOfTheRepositoryImage) {
    const AppContext ctx = createAppContext({});
    const auto& icon = ctx.defaultWindowIcon;
    // 32 by 32 pixels of 4 bytes each, with no header: 32 * 32 * 4 = 4096.
    ASSERT_EQ(icon.size(), 4096u);
    // Corner transparent, centre opaque cream (the drawing, icons/solvane.svg, at 32 pixels).
    EXPECT_EQ(icon[3], 0);
    // Row 16, column 16: (16 * 32 + 16) * 4 = 2112 is the offset of that pixel's red byte,
    // followed by green, blue and alpha.
    const std::size_t centre = (16 * 32 + 16) * 4;
    EXPECT_EQ(icon[centre + 0], 255);
    EXPECT_EQ(icon[centre + 1], 251);
    EXPECT_EQ(icon[centre + 2], 235);
    EXPECT_EQ(icon[centre + 3], 255);
}

TEST(UpdaterSettings, DecodingTable) {
    // Decoding wants a string and does not look into it, so any text will do as a key; another
    // test passes a single letter.
    const std::string key = "cHVia2V5";
    struct Case {
        const char* name;
        Json entry;
        std::string error;  // empty: accepted
    };
    // One fault to a case, so each error text belongs to one rule. Plain http is refused unless
    // the flag is set, in camel or kebab spelling. Giving both spellings of one flag is a
    // duplicate, even when the values agree.
    const std::vector<Case> cases = {
        {"minimal", {{"pubkey", key}}, ""},
        {"extra keys ignored", {{"pubkey", key}, {"dialog", false}, {"whatever", {1, 2}}}, ""},
        {"missing pubkey", {{"endpoints", Json::array()}}, "missing field `pubkey`"},
        {"pubkey wrong type", {{"pubkey", 5}}, "invalid type: integer `5`, expected a string"},
        {"plain http endpoint",
         {{"pubkey", key}, {"endpoints", {"http://solvane.tavik.fr/downloads/latest.json"}}},
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"http allowed by flag",
         {{"pubkey", key},
          {"endpoints", {"http://127.0.0.1:8080/latest.json"}},
          {"dangerousInsecureTransportProtocol", true}},
         ""},
        {"http allowed by kebab flag",
         {{"pubkey", key},
          {"endpoints", {"http://127.0.0.1:8080/latest.json"}},
          {"dangerous-insecure-transport-protocol", true}},
         ""},
        {"malformed endpoint", {{"pubkey", key}, {"endpoints", {"not a url"}}}, "relative URL without a base"},
        {"unknown install mode",
         {{"pubkey", key}, {"windows", {{"installMode", "silent"}}}},
         "unknown variant `silent`, expected one of `basicUi`, `quiet`, `passive`"},
        {"flag wrong type",
         {{"pubkey", key}, {"dangerousAcceptInvalidCerts", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
        {"camel and kebab together",
         {{"pubkey", key}, {"dangerousAcceptInvalidCerts", true}, {"dangerous-accept-invalid-certs", true}},
         "duplicate field `dangerousAcceptInvalidCerts`"},
        {"not an object", "text", "invalid type: string \"text\", expected struct Config"},
    };
    for (const auto& c : cases) {
        auto r = UpdaterSettings::decode(c.entry);
        if (c.error.empty()) {
            // The text streamed after the macro is evaluated only when the check fails, so
            // `error()` is not asked for on a result that holds settings.
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
        } else {
            // Fatal, because a result that was wrongly accepted has no error for the next line to
            // read.
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// The two spellings may be mixed within one entry as long as each flag appears once. A flag that
// is left out reads as false, and the installer's arguments keep their order.
TEST(UpdaterSettings, FlagsAndWindowsSettingsAreRead) {
    auto r = UpdaterSettings::decode({{"pubkey", "k"},
                                      {"dangerous-accept-invalid-certs", true},
                                      {"dangerousAcceptInvalidHostnames", true},
                                      {"windows", {{"installMode", "basicUi"}, {"installerArgs", {"/S", "/D=x"}}}}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->dangerousAcceptInvalidCerts);
    EXPECT_TRUE(r->dangerousAcceptInvalidHostnames);
    EXPECT_FALSE(r->dangerousInsecureTransportProtocol);
    EXPECT_EQ(r->windows.installMode, WindowsInstallMode::BasicUi);
    EXPECT_EQ(r->windows.installerArgs, (std::vector<std::string>{"/S", "/D=x"}));
}

TEST(UpdaterSettings, BuildErrorNamesTheEntry) {
    // This entry has two faults, no public key and an unknown install mode. The missing key is the
    // one reported, behind a prefix that says where in the configuration the entry stands.
    auto r = decodeUpdaterEntry(Json{{"updater", {{"windows", {{"installMode", "fast"}}}}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error deserializing 'plugins.updater' within the app configuration: missing field `pubkey`");
}

TEST(AppConfig, BrowserArgumentsOfTheWebView) {
    struct Case {
        std::optional<std::string> configured;
        std::optional<std::string> proxy;
        std::string expected;
    };
    const std::string defaults = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
    // Absent and empty differ: without a configured text the defaults apply, while an empty one
    // replaces them with nothing. A configured text also drops the proxy argument. The proxy is
    // written as scheme, host and port, with no slash at the end.
    const Case cases[] = {
        {std::nullopt, std::nullopt, defaults},
        {std::nullopt, "http://proxy.example:3128", defaults + " --proxy-server=http://proxy.example:3128"},
        {std::nullopt, "socks5://127.0.0.1:1080", defaults + " --proxy-server=socks5://127.0.0.1:1080"},
        {"--lang=fr", "http://proxy.example:3128", "--lang=fr"},  // the configured text replaces all
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Fresh settings for each case, so a proxy set in one does not carry over to the next.
        MainWindowSettings s = createAppContext({}).config.windows.at(0);
        s.additionalBrowserArgs = c.configured;
        if (c.proxy) s.proxyUrl = *Url::parse(*c.proxy);
        EXPECT_EQ(browserArguments(s), c.expected) << c.proxy.value_or("no proxy");
        // The options handed to the web view must carry the same text as the function gives on its
        // own.
        EXPECT_EQ(webviewOptions(s).browserArguments, c.expected);
    }
}
