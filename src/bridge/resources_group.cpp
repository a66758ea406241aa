/*
 * Answers one command, `close`, by trying the id in up to three resource tables and responding
 * once, with null or an error.
 */
#include "bridge/resources_group.h"

#include "bridge/args.h"
#include "shell/application.h"

namespace solvane {

bool ResourcesGroup::handle(Invocation& inv) {
    if (inv.command != "close") return false;
    auto rid = CommandArgs(inv.request, inv.command).required<ResourceId>("rid");
    if (!rid) {
        inv.respond.fail(rid.takeError());
        return true;
    }
    // The calling web view's table, then its window's, then the application's.
    Application& app = *inv.app;
    // The `||` chain stops at the first table that closes the id, so later tables stay untouched.
    if (app.webviewResources(inv.request.webviewLabel).close(*rid) ||
        app.windowResources(inv.request.windowLabel).close(*rid) || app.appResources().close(*rid)) {
        inv.respond.ok(nullptr);
    } else {
        inv.respond.fail(fail(invalidResourceId(*rid)));
    }
    return true;
}

}  // namespace solvane
