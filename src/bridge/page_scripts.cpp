#include "bridge/page_scripts.h"

#include <nlohmann/json.hpp>

#include "shell/embedded.h"
#include "shell/invoke_key.h"

SOLVANE_DECLARE_EMBEDDED(script_sender)
SOLVANE_DECLARE_EMBEDDED(script_process_ipc_message)

namespace solvane {

namespace scripts {
std::string_view senderTemplate() { return embedded::script_sender_text(); }
std::string_view processIpcMessageFn() {
    auto text = embedded::script_process_ipc_message_text();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}
}  // namespace scripts

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string scriptExpression(std::string_view value) {
    const std::string literal = nlohmann::json(std::string(value)).dump();
    std::string out = "JSON.parse('";
    for (char c : literal) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += "')";
    return out;
}

Result<std::string> prepareBridgeScript(std::string_view senderTemplate, const InvokeKey& key,
                                        std::string_view osName) {
    std::string script(senderTemplate);
    try {
        replaceAll(script, "__RAW_process_ipc_message_fn__", scripts::processIpcMessageFn());
        replaceAll(script, "__TEMPLATE_os_name__", scriptExpression(osName));
        replaceAll(script, "__TEMPLATE_fetch_channel_data_command__", scriptExpression(kChannelFetchCommand));
        replaceAll(script, "__TEMPLATE_invoke_key__", scriptExpression(key.reveal()));
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("failed to prepare the bridge script: ") + e.what());
    }
    return script;
}

}  // namespace solvane
