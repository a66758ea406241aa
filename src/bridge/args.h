// Decoding a command's arguments, with the bridge's texts:
// "invalid args `<key>` for command `<command>`: <reason>".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command.h"

namespace solvane {

class CommandArgs {
public:
    // `command` is the command's own name (the part after "|").
    CommandArgs(const CommandRequest& request, std::string_view command) : request_(request), command_(command) {}

    // A missing key and JSON null mean the same.
    template <typename T>
    Result<T> required(std::string_view key) const {
        const Json* value = TRY(lookup(key));
        if (!value) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
        return convert<T>(key, *value);
    }

    template <typename T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const Json* value = TRY(lookup(key));
        if (!value) return std::optional<T>();
        return std::optional<T>(TRY(convert<T>(key, *value)));
    }

    // The JSON text of the value under `key` (as it came, when it came as
    // text), for values that are handed on rather than read; nothing when
    // absent or null. The view lives as long as these arguments.
    Result<std::optional<std::string_view>> jsonText(std::string_view key) const;

    // A channel reference "__CHANNEL__:<id>": the page callback's id.
    Result<CallbackId> channel(std::string_view key) const;

    Error invalid(std::string_view key, const std::string& reason) const;

private:
    // The value under `key`; nullptr when absent or null.
    Result<const Json*> lookup(std::string_view key) const;

    template <typename T>
    Result<T> convert(std::string_view key, const Json& value) const {
        auto r = jsonAs<T>(value);
        if (!r) return invalid(key, r.error());
        return r;
    }

    Error bytesPayload(std::string_view key) const;

    const CommandRequest& request_;
    std::string command_;
    // Members read from a body that came as text, and values written out as
    // text, kept so that what is handed out stays valid.
    mutable std::map<std::string, Json, std::less<>> parsed_;
    mutable std::map<std::string, std::string, std::less<>> written_;
};

// Parses "__CHANNEL__:<id>"; the texts are "invalid channel string" and
// "invalid channel ID".
Result<CallbackId> parseChannelReference(std::string_view text);

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parseU32Decimal(std::string_view text);

}  // namespace solvane
