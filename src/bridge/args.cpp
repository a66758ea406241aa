/*
 * Decodes command arguments from a request body in one of three forms: raw bytes, which carry no
 * named arguments, checked JSON text, or a parsed JSON value. `lookup` hides the difference from
 * the typed readers and parses a text member only when it is first asked for. The pointers and
 * views handed out point into the request or into the caches here, so the request must outlive
 * these arguments.
 */
#include "bridge/args.h"

namespace solvane {

std::optional<std::uint32_t> parseU32Decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so `value` stays below 2^32 and the next step cannot overflow
        // 64 bits, however long the text is: 4294967295 passes, 4294967296 is refused.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Result<CallbackId> parseChannelReference(std::string_view text) {
    static constexpr std::string_view kPrefix = "__CHANNEL__:";
    if (!text.starts_with(kPrefix)) return fail("invalid channel string");
    auto id = parseU32Decimal(text.substr(kPrefix.size()));
    if (!id) return fail("invalid channel ID");
    return *id;
}

Error CommandArgs::invalid(std::string_view key, const std::string& reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Error CommandArgs::bytesPayload(std::string_view key) const {
    return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
}

Result<const Json*> CommandArgs::lookup(std::string_view key) const {
    if (std::holds_alternative<ByteBuffer>(request_.body)) return bytesPayload(key);
    if (const auto* text = std::get_if<JsonObjectText>(&request_.body)) {
        const auto member = text->member(key);
        // The member's text has no blanks around it, so a plain comparison finds null without
        // parsing.
        if (!member || *member == "null") return static_cast<const Json*>(nullptr);
        // std::map keeps its nodes in place, so a pointer given out earlier stays valid when later
        // keys are added.
        auto it = parsed_.find(key);
        if (it == parsed_.end()) {
            auto value = parseJson(*member);  // checked with the whole text: this reads it
            if (!value) return invalid(key, value.error());
            it = parsed_.emplace(std::string(key), std::move(*value)).first;
        }
        return &it->second;
    }
    const Json& body = std::get<Json>(request_.body);
    if (!body.is_object()) return invalid(key, jsonInvalidType(body, "a map").message);
    const auto it = body.find(std::string(key));
    if (it == body.end() || it->is_null()) return static_cast<const Json*>(nullptr);
    return &*it;
}

Result<std::optional<std::string_view>> CommandArgs::jsonText(std::string_view key) const {
    if (std::holds_alternative<ByteBuffer>(request_.body)) return bytesPayload(key);
    if (const auto* text = std::get_if<JsonObjectText>(&request_.body)) {
        const auto member = text->member(key);
        if (!member || *member == "null") return std::optional<std::string_view>();
        return std::optional<std::string_view>(*member);
    }
    const Json* value = TRY(lookup(key));
    if (!value) return std::optional<std::string_view>();
    // Only a body that came already parsed gets here. The text is written once per key and kept,
    // because the caller receives a view of it.
    auto it = written_.find(key);
    if (it == written_.end()) it = written_.emplace(std::string(key), dumpJson(*value)).first;
    return std::optional<std::string_view>(it->second);
}

Result<CallbackId> CommandArgs::channel(std::string_view key) const {
    auto text = TRY(required<std::string>(key));
    auto id = parseChannelReference(text);
    if (!id) return invalid(key, id.error());
    return id;
}

}  // namespace solvane
