// `plugin:app|…`: the application's name, version, identifier and platform.
#include "commands/groups.h"
#include "platform/os.h"
#include "updater/install/package_kind.h"

namespace solvane {

CommandGroup appGroup(AppInfo info) {
    CommandGroup group = builtinGroup("app");
    const auto constant = [](Json value) {
        return [value](Invocation&, const CommandArgs&) -> HandlerResult { return value; };
    };
    // Application-level listeners (mobile back button and the like) have
    // nothing to deliver on a desktop; registering them succeeds.
    const auto listener = [](Invocation&, const CommandArgs& args) -> HandlerResult {
        TRY(args.required<std::string>("event"));
        return nullptr;
    };
    group.on("version", constant(info.version))
        .on("name", constant(info.name))
        .on("identifier", constant(info.identifier))
        .on("bundle_type",
            [](Invocation&, const CommandArgs&) -> HandlerResult {
                const std::string kind = installerKindName(installerKindMarker());
                return kind.empty() ? Json(nullptr) : Json(kind);
            })
        .on("platform_version",
            [](Invocation&, const CommandArgs&) -> HandlerResult { return platform::os().platformVersion(); })
        .on("supports_multiple_windows", constant(false))
        .on("register_listener", listener)
        .on("remove_listener", listener);
    return group;
}

}  // namespace solvane
