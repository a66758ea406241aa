// `plugin:image|…`, `plugin:menu|…`, `plugin:tray|…`: this client has no
// images, menus or tray icons to act on, so every command of these groups
// (as the permission vocabulary lists them) answers that it is not available.
#include "bridge/permission_vocabulary.h"
#include "bridge/permissions.h"
#include "commands/groups.h"

namespace solvane {

std::vector<CommandGroup> unavailableGroups() {
    std::vector<CommandGroup> groups;
    for (const char* name : {"image", "menu", "tray"}) {
        CommandGroup group = builtinGroup(name);
        for (const auto& record : permissionVocabulary()) {
            if (record.group != name) continue;
            for (const auto& command : record.commands)
                group.on(command, [](Invocation& inv, const CommandArgs&) -> HandlerResult {
                    return fail("Command " + inv.request.command + " is not available in this client");
                });
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace solvane
