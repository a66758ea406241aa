// The development client with one more command group, `e2e`, that the
// end-to-end tests use to make replies and channel messages of chosen kinds
// and sizes. Built only in the development tree; the product has no such group.
#include <cctype>

#include "app/client.h"
#include "bridge/channel.h"
#include "bridge/command_group.h"
#include "bridge/permissions.h"

using namespace solvane;

namespace {

// The bytes seed, seed + 1, ... (modulo 256) of the given length.
ByteBuffer countingBytes(std::uint32_t length, std::uint32_t seed = 0) {
    ByteBuffer bytes;
    bytes.resizeUninitialized(length);
    for (std::uint32_t i = 0; i < length; ++i) bytes.data()[i] = static_cast<std::uint8_t>(i + seed);
    return bytes;
}

CommandGroup e2eGroup() {
    CommandGroup group("e2e");
    group.on("bytes", [](Invocation&, const CommandArgs& args) -> CommandResult {
        return countingBytes(TRY(args.required<std::uint32_t>("length")));
    });
    // A JSON string whose text has the given length.
    group.on("json", [](Invocation&, const CommandArgs& args) -> CommandResult {
        const std::uint32_t length = TRY(args.required<std::uint32_t>("length"));
        return Json::array({std::string(length > 6 ? length - 6 : 0, 'j')});
    });
    // One message per entry of `json` (a JSON string of exactly n bytes of
    // text, of the letter `fill`, "j" by default), then one per entry of
    // `bytes` (counting from `seed`). Sent from a worker, so that many
    // channels send at once.
    group.onWorker("channel", [](Invocation& inv, const CommandArgs& args) -> CommandResult {
        const CallbackId id = TRY(args.channel("onMessage"));
        const auto json = TRY(args.required<std::vector<std::uint32_t>>("json"));
        const auto bytes = TRY(args.required<std::vector<std::uint32_t>>("bytes"));
        const std::string fill = TRY(args.optional<std::string>("fill")).value_or("j");
        const std::uint32_t seed = TRY(args.optional<std::uint32_t>("seed")).value_or(0);
        if (fill.size() != 1 || !std::isalnum(static_cast<unsigned char>(fill[0])))
            return args.invalid("fill", "one letter or digit");
        {
            Channel channel(id, inv.webview, *inv.channelData);
            for (std::uint32_t n : json)
                (void)channel.send(ChannelPayload(JsonText{"\"" + std::string(n - 2, fill[0]) + "\""}));
            for (std::uint32_t n : bytes) (void)channel.send(ChannelPayload(countingBytes(n, seed)));
        }  // the end message goes here
        return nullptr;
    });
    return group;
}

}  // namespace

int main(int argc, char** argv) {
    runClient(
        argc, argv,
        ClientExtras{
            .adjustContext =
                [](AppContext& context) {
                    auto vocabulary = permissionVocabulary();
                    vocabulary.push_back(
                        {"e2e", "e2e", {"bytes", "json", "channel"}, {"allow-bytes", "allow-json", "allow-channel"}});
                    PermissionGrant grant = productGrant(serviceOrigin());
                    grant.permissions.push_back("e2e:default");
                    auto tables = resolvePermissions(grant, vocabulary);
                    if (!tables) throw std::runtime_error(tables.error());
                    context.permissions = std::make_shared<const PermissionTables>(std::move(*tables));
                },
            .extraGroups = [] { return std::vector<CommandGroup>{e2eGroup()}; },
        });
}
