// How the built-in groups are named and put together.
#include <stdexcept>

#include "bridge/permission_vocabulary.h"
#include "bridge/permissions.h"
#include "commands/groups.h"

namespace solvane {

// Finds the first core record with this name and builds the group from the record's own spelling;
// an unknown name throws instead of yielding a group without permissions.
CommandGroup builtinGroup(std::string_view name) {
    for (const auto& record : permissionVocabulary())
        if (isCoreRecord(record) && record.group == name) return CommandGroup(record.group);
    // A programming error: every built-in group has its permissions.
    throw std::logic_error("no built-in group `" + std::string(name) + "` in the permission vocabulary");
}

// The event group keeps pointers to `windows` and `listeners`, so both must outlive the returned
// groups.
std::vector<CommandGroup> builtinGroups(AppInfo info, const WindowDirectory& windows,
                                        EventListenerRegistry& listeners) {
    std::vector<CommandGroup> groups;
    // Must come before `appGroup`, which moves `info` away and would leave the identifier
    // unspecified.
    groups.push_back(pathGroup(info.identifier));
    groups.push_back(appGroup(std::move(info)));
    groups.push_back(windowGroup(windows));
    groups.push_back(webviewGroup(windows));
    groups.push_back(eventGroup(listeners, windows));
    groups.push_back(resourcesGroup());
    groups.push_back(channelFetchGroup());
    for (auto& group : unavailableGroups()) groups.push_back(std::move(group));
    return groups;
}

}  // namespace solvane
