/*
 * Builds the JavaScript for a page by replacing tokens in embedded templates with values written
 * as script expressions. The sender template is filled on its own, with the invoke key, and can
 * fail with a result. The list builder takes a sender script as given, fills the core and path
 * templates from the settings and puts everything in running order.
 */
#include "bridge/page_scripts.h"

#include <nlohmann/json.hpp>

#include "base/embedded.h"
#include "base/text.h"
#include "bridge/invoke_key.h"

SOLVANE_DECLARE_EMBEDDED(script_sender)
SOLVANE_DECLARE_EMBEDDED(script_process_ipc_message)
SOLVANE_DECLARE_EMBEDDED(script_bootstrap)
SOLVANE_DECLARE_EMBEDDED(script_core)
SOLVANE_DECLARE_EMBEDDED(script_path)
SOLVANE_DECLARE_EMBEDDED(script_event)
SOLVANE_DECLARE_EMBEDDED(script_window)

namespace solvane {

namespace scripts {
std::string_view senderTemplate() {
    return embedded::script_sender_text();
}
std::string_view processIpcMessageFn() {
    // Only the view shrinks; the embedded text is untouched. The emptiness test keeps back() valid
    // when the text is all blanks.
    auto text = embedded::script_process_ipc_message_text();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}
std::string_view bootstrap() {
    return embedded::script_bootstrap_text();
}
std::string_view core() {
    return embedded::script_core_text();
}
std::string_view path() {
    return embedded::script_path_text();
}
std::string_view event() {
    return embedded::script_event_text();
}
std::string_view window() {
    return embedded::script_window_text();
}
}  // namespace scripts

std::string jsonParseExpression(std::string_view jsonText) {
    std::string out = "JSON.parse('";
    // The fixed parts take 14 characters; the extra eighth is room for escapes, and the string
    // still grows if there are more.
    out.reserve(jsonText.size() + jsonText.size() / 8 + 16);
    for (char c : jsonText) {
        // The text is read twice, first as a script string literal and then as JSON, so its own
        // backslashes need a second layer. The value a\b is a\\b in JSON and a\\\\b here.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += "')";
    return out;
}

std::string scriptExpression(std::string_view value) {
    // dump() throws when the value is not valid UTF-8.
    return jsonParseExpression(nlohmann::json(std::string(value)).dump());
}

Result<std::string> prepareBridgeScript(std::string_view senderTemplate, const InvokeKey& key,
                                        std::string_view osName) {
    std::string script(senderTemplate);
    try {
        // This one goes in raw because it is code, while the other three become expressions. Later
        // replacements also scan the text inserted here.
        replaceAll(script, "__RAW_process_ipc_message_fn__", scripts::processIpcMessageFn());
        replaceAll(script, "__TEMPLATE_os_name__", scriptExpression(osName));
        replaceAll(script, "__TEMPLATE_fetch_channel_data_command__", scriptExpression(kChannelFetchCommand));
        replaceAll(script, "__TEMPLATE_invoke_key__", scriptExpression(key.reveal()));
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("failed to prepare the bridge script: ") + e.what());
    }
    return script;
}

namespace {
// The function scope keeps a script's own declarations off the page's global object. The closing
// part follows on the same line, so a script must not end in a line comment without a newline.
std::string wrapped(std::string_view script) {
    return "(function () { " + std::string(script) + " })();";
}
}  // namespace

std::vector<std::string> initializationScripts(const PageScriptSettings& settings, std::string_view senderScript) {
    const platform::PlatformTraits& traits = settings.platform;
    const bool subdomains = traits.urlForm == platform::SchemeUrlForm::LocalhostSubdomain;
    // The labels are inserted as JSON string literals, which brings their quotes and escapes. The
    // script needs window.__BRIDGE_INTERNALS__ to exist when it runs, hence its place after
    // bootstrap and sender.
    std::string metadata =
        "Object.defineProperty(window.__BRIDGE_INTERNALS__, 'metadata', { value: { currentWindow: { label: " +
        nlohmann::json(settings.windowLabel).dump() +
        " }, currentWebview: { label: " + nlohmann::json(settings.webviewLabel).dump() + " } } })";
    std::string core(scripts::core());
    replaceAll(core, "__TEMPLATE_freeze_prototype__", settings.freezePrototype ? "true" : "false");
    replaceAll(core, "__TEMPLATE_pattern__", scriptExpression(settings.pattern));
    replaceAll(core, "__TEMPLATE_url_form__", scriptExpression(subdomains ? "windows" : "custom-scheme"));
    replaceAll(core, "__TEMPLATE_local_scheme__", scriptExpression(settings.useHttpsScheme ? "https" : "http"));
    std::string path(scripts::path());
    replaceAll(path, "__TEMPLATE_path_sep__", scriptExpression(traits.pathSeparator));
    replaceAll(path, "__TEMPLATE_path_delimiter__", scriptExpression(traits.pathDelimiter));
    return {std::string(scripts::bootstrap()),
            std::string(senderScript),
            std::move(metadata),
            std::move(core),
            wrapped(path),
            wrapped(scripts::event()),
            wrapped(scripts::window())};
}

}  // namespace solvane
