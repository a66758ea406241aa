/*
 * Turns the updater's JSON configuration into typed settings, or into an error text for the first
 * thing wrong with it. Lookup, type check and conversion are separate steps: `field` finds a value
 * under either spelling, and its callers decide what absent or null means. Errors return at once
 * through `TRY`, so a caller gets complete settings or none. The transport rule is checked last,
 * because it needs both the endpoints and the flag that lifts it.
 */
#include "updater/updater_settings.h"

#include <array>
#include <optional>

#include "base/json.h"

namespace solvane {
namespace {

Error invalidType(const Json& v, const char* expected) {
    return jsonInvalidType(v, expected);
}

// Finds a key that may be spelt in lower camel case or kebab case; both at
// once is a duplicate.
Result<const Json*> field(const Json& obj, std::string_view camel, std::string_view kebab = {}) {
    // Null means absent, which is no error; a key whose value is JSON null still gives a pointer.
    // The pointer leads into `obj` and is valid only as long as that is.
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // Without the `empty` test, a field with no second spelling would also match a key that is
        // the empty string. The loop goes on after a match to notice the other spelling:
        // `installMode` beside `install-mode` fails as "duplicate field `installMode`".
        if (it.key() == camel || (!kebab.empty() && it.key() == kebab)) {
            if (found) return fail("duplicate field `" + std::string(camel) + "`");
            found = &it.value();
        }
    }
    return found;
}

Result<bool> optionalBool(const Json& obj, std::string_view camel, std::string_view kebab) {
    auto f = TRY(field(obj, camel, kebab));
    // Absent and null both mean false, but 1 or "true" is refused, not converted.
    if (!f || f->is_null()) return false;
    if (!f->is_boolean()) return invalidType(*f, "a boolean");
    return f->get<bool>();
}

Result<WindowsInstallSettings> decodeWindows(const Json& v) {
    WindowsInstallSettings w;
    // Null gives the defaults: passive mode and no arguments.
    if (v.is_null()) return w;
    if (!v.is_object()) return invalidType(v, "struct WindowsConfig");
    auto mode = TRY(field(v, "installMode", "install-mode"));
    if (mode && !mode->is_null()) {
        if (!mode->is_string()) return invalidType(*mode, "a string");
        static constexpr std::array<std::pair<std::string_view, WindowsInstallMode>, 3> kModes{{
            {"basicUi", WindowsInstallMode::BasicUi},
            {"quiet", WindowsInstallMode::Quiet},
            {"passive", WindowsInstallMode::Passive},
        }};
        // Names are compared exactly, so "Quiet" is an unknown variant although "quiet" is
        // accepted.
        const auto text = mode->get<std::string>();
        bool known = false;
        for (const auto& [name, value] : kModes)
            if (name == text) {
                w.installMode = value;
                known = true;
            }
        if (!known) return fail("unknown variant `" + text + "`, expected one of `basicUi`, `quiet`, `passive`");
    }
    auto args = TRY(field(v, "installerArgs", "installer-args"));
    if (args && !args->is_null()) {
        if (!args->is_array()) return invalidType(*args, "a sequence");
        // The order of the arguments is kept; one that is not a string fails the whole entry.
        for (const auto& a : *args) {
            if (!a.is_string()) return invalidType(a, "a string");
            w.installerArgs.push_back(a.get<std::string>());
        }
    }
    return w;
}

}  // namespace

Result<UpdaterSettings> UpdaterSettings::decode(const Json& entry) {
    if (!entry.is_object()) return invalidType(entry, "struct Config");
    UpdaterSettings s;

    auto endpoints = TRY(field(entry, "endpoints"));
    // Absent or null leaves the list empty, which is accepted; one address that does not parse
    // fails the whole entry.
    if (endpoints && !endpoints->is_null()) {
        if (!endpoints->is_array()) return invalidType(*endpoints, "a sequence");
        for (const auto& e : *endpoints) {
            if (!e.is_string()) return invalidType(e, "a string");
            auto url = TRY(Url::parse(e.get<std::string>()));
            s.endpoints.push_back(std::move(url));
        }
    }

    auto pubkey = TRY(field(entry, "pubkey"));
    // The only required field. Null is not treated as absent here: it gets the type error instead
    // of "missing field". Only the type is checked at this point, not the key's content.
    if (!pubkey) return fail("missing field `pubkey`");
    if (!pubkey->is_string()) return invalidType(*pubkey, "a string");
    s.pubkey = pubkey->get<std::string>();

    auto windows = TRY(field(entry, "windows"));
    if (windows) {
        auto w = TRY(decodeWindows(*windows));
        s.windows = std::move(w);
    }

    // Pairs both spellings of a flag with the member it sets, so that one loop decodes them all
    // through `s.*flag.member`.
    struct Flag {
        std::string_view camel, kebab;
        bool UpdaterSettings::*member;
    };
    static constexpr std::array<Flag, 3> kFlags{{
        {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
         &UpdaterSettings::dangerousInsecureTransportProtocol},
        {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
         &UpdaterSettings::dangerousAcceptInvalidCerts},
        {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
         &UpdaterSettings::dangerousAcceptInvalidHostnames},
    }};
    for (const auto& flag : kFlags) {
        auto value = TRY(optionalBool(entry, flag.camel, flag.kebab));
        s.*flag.member = value;
    }

    // Runs after the flags are read, since endpoints are parsed before it is known whether plain
    // ones are allowed. With the flag false, one `http` address among several `https` ones refuses
    // the entry; an empty list passes.
    if (!s.dangerousInsecureTransportProtocol)
        for (const auto& url : s.endpoints)
            if (url.scheme() != "https")
                return fail("The configured updater endpoint must use a secure protocol like `https`.");
    return s;
}

}  // namespace solvane

namespace solvane {

Result<UpdaterSettings> decodeUpdaterEntry(const nlohmann::ordered_json& plugins) {
    static const nlohmann::ordered_json kNull;
    const auto it = plugins.is_object() ? plugins.find("updater") : plugins.end();
    // A missing entry is decoded as null, which `decode` refuses as not being a "struct Config".
    // So `{}` for the whole section is an error with the prefix below, not a set of defaults.
    auto settings = UpdaterSettings::decode(it == plugins.end() ? kNull : *it);
    if (!settings)
        return fail("Error deserializing 'plugins.updater' within the app configuration: " + settings.error());
    return settings;
}

}  // namespace solvane
