// `plugin:webview|…`: the web views and the caller's geometry.
#include "commands/geometry.h"
#include "commands/groups.h"

namespace solvane {

// The handlers can run long after this function has returned, so they hold the directory's
// address; the directory must outlive the returned group.
CommandGroup webviewGroup(const WindowDirectory& windows) {
    const WindowDirectory* directory = &windows;
    // Shared by the position and size handlers. The lookup is passed on as a callback, so the
    // directory is searched when a command runs, not when the group is built, and web views opened
    // later are found too.
    const auto target = [directory](Invocation& inv, const CommandArgs& args) {
        return byLabel(args, inv.request.webviewLabel, "webview",
                       [directory](const std::string& name) { return directory->webview(name); });
    };
    CommandGroup group = builtinGroup("webview");
    group
        .on("get_all_webviews",
            [directory](Invocation&, const CommandArgs&) -> HandlerResult {
                // An array from the start, so a directory with no web views answers [] and not
                // null.
                Json list = Json::array();
                for (const auto& w : directory->webviews())
                    list.push_back({{"label", w->label()}, {"windowLabel", w->windowLabel()}});
                return list;
            })
        // Developer tools are off in this product: nothing opens them.
        .on("internal_toggle_devtools", [](Invocation&, const CommandArgs&) -> HandlerResult { return nullptr; })
        .on("webview_position",
            [target](Invocation& inv, const CommandArgs& args) -> HandlerResult {
                return positionJson(TRY(target(inv, args))->position());
            })
        .on("webview_size", [target](Invocation& inv, const CommandArgs& args) -> HandlerResult {
            return sizeJson(TRY(target(inv, args))->size());
        });
    return group;
}

}  // namespace solvane
