// `plugin:__BRIDGE_CHANNEL__|fetch`: hands a parked channel payload to the
// page that was told its data id, once.
#include "bridge/channel.h"
#include "base/http_message.h"
#include "bridge/page_scripts.h"
#include "commands/groups.h"

namespace solvane {

CommandGroup channelFetchGroup() {
    CommandGroup group{std::string(kChannelGroup)};
    group.on("fetch", [](Invocation& invocation, const CommandArgs&) -> HandlerResult {
        const std::string* header = findHeader(invocation.request.headers, "Bridge-Channel-Id");
        std::optional<std::uint32_t> id;
        if (header && isVisibleAscii(*header)) id = parseU32Decimal(*header);
        if (!id) return fail("missing channel id header");
        auto payload = invocation.channelData->take(*id);
        if (!payload) return fail("data not found");
        if (auto* json = std::get_if<JsonText>(&*payload)) return std::move(*json);
        return std::move(std::get<ByteBuffer>(*payload));
    });
    return group;
}

}  // namespace solvane
