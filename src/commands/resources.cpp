// `plugin:resources|close`: releases a host object by id.
#include "bridge/resource_table.h"
#include "commands/groups.h"

namespace solvane {

CommandGroup resourcesGroup() {
    CommandGroup group = builtinGroup("resources");
    group.on("close", [](Invocation& inv, const CommandArgs& args) -> HandlerResult {
        auto rid = TRY(args.required<ResourceId>("rid"));
        // The calling web view's table, then its window's, then the application's.
        ResourceTables& tables = *inv.resources;
        if (tables.webview(inv.request.webviewLabel).close(rid) || tables.window(inv.request.windowLabel).close(rid) ||
            tables.app().close(rid))
            return nullptr;
        return fail(invalidResourceId(rid));
    });
    return group;
}

}  // namespace solvane
