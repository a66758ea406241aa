// The development client with one more command group, `e2e`, that the
// end-to-end tests use to make replies and channel messages of chosen kinds
// and sizes. Built only in the development tree; the product has no such group.
#include "bridge/args.h"
#include "bridge/bridge.h"
#include "bridge/channel.h"
#include "bridge/permissions.h"
#include "shell/client.h"
#include "shell/shell.h"

using namespace solvane;

namespace {

class E2eGroup final : public CommandGroup {
public:
    bool handle(Invocation& inv) override {
        const CommandArgs args(inv.request, inv.command);
        if (inv.command == "bytes") {  // raw bytes 0, 1, 2, ... of the given length
            auto length = args.required<std::uint32_t>("length");
            if (!length) return inv.respond.fail(length.takeError()), true;
            ByteBuffer bytes;
            bytes.resizeUninitialized(*length);
            for (std::uint32_t i = 0; i < *length; ++i) bytes.data()[i] = static_cast<std::uint8_t>(i);
            inv.respond(CommandResponse::okBytes(std::move(bytes)));
            return true;
        }
        if (inv.command == "json") {  // a JSON string whose text has the given length
            auto length = args.required<std::uint32_t>("length");
            if (!length) return inv.respond.fail(length.takeError()), true;
            inv.respond.ok(Json::array({std::string(*length > 6 ? *length - 6 : 0, 'j')}));
            return true;
        }
        if (inv.command == "channel") {  // one message per entry of `sizes`: JSON then bytes
            auto id = args.channel("onMessage");
            if (!id) return inv.respond.fail(id.takeError()), true;
            auto json = args.required<std::vector<std::uint32_t>>("json");
            if (!json) return inv.respond.fail(json.takeError()), true;
            auto bytes = args.required<std::vector<std::uint32_t>>("bytes");
            if (!bytes) return inv.respond.fail(bytes.takeError()), true;
            {
                Channel channel(*id, inv.webview, *inv.channelData);
                for (std::uint32_t n : *json)  // a JSON string of exactly n bytes of text
                    (void)channel.send(ChannelPayload(JsonText{"\"" + std::string(n - 2, 'j') + "\""}));
                for (std::uint32_t n : *bytes) {
                    ByteBuffer b;
                    b.resizeUninitialized(n);
                    for (std::uint32_t i = 0; i < n; ++i) b.data()[i] = static_cast<std::uint8_t>(i);
                    (void)channel.send(ChannelPayload(std::move(b)));
                }
            }  // the end message goes here
            inv.respond.ok(nullptr);
            return true;
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    runClient(argc, argv,
              ClientExtras{
                  .adjustContext =
                      [](AppContext& context) {
                          auto vocabulary = permissionVocabulary();
                          vocabulary.push_back({"e2e", "e2e", {"bytes", "json", "channel"},
                                                {"allow-bytes", "allow-json", "allow-channel"}});
                          PermissionGrant grant = productGrant(serviceOrigin());
                          grant.permissions.push_back("e2e:default");
                          auto tables = resolvePermissions(grant, vocabulary);
                          if (!tables) throw std::runtime_error(tables.error());
                          context.permissions = std::make_shared<const PermissionTables>(std::move(*tables));
                      },
                  .addGroups = [](Shell&, Bridge& bridge) { bridge.addGroup("e2e", std::make_shared<E2eGroup>()); },
              });
}
