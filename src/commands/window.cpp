// `plugin:window|…`: queries about the caller's window (or the one named by
// `label`) and the monitors.
#include <functional>

#include "commands/geometry.h"
#include "commands/groups.h"

namespace solvane {

// The handlers keep a pointer to `windows` and look windows up at call time; the directory must
// outlive the returned group.
CommandGroup windowGroup(const WindowDirectory& windows) {
    using W = platform::NativeWindow;
    const WindowDirectory* directory = &windows;
    const auto target = [directory](Invocation& inv, const CommandArgs& args) {
        return byLabel(args, inv.request.windowLabel, "window",
                       [directory](const std::string& name) { return directory->window(name); });
    };
    // Turns a plain read of a window into a full handler. The target is resolved first, and if
    // that fails TRY leaves the handler before `read` runs, so the readers below need no check for
    // a missing window. Both lambdas are captured by copy, as the handler outlives these locals.
    const auto query = [target](std::function<Json(W&)> read) -> CommandGroup::Handler {
        return [target, read](Invocation& inv, const CommandArgs& args) -> HandlerResult {
            auto window = TRY(target(inv, args));
            return read(*window);
        };
    };
    // Makes a reader for one boolean of the window's options out of a pointer to member:
    // option(&WindowOptions::closable) gives a function that returns w.options().closable, read
    // anew on each call.
    const auto option = [](bool platform::WindowOptions::*flag) {
        return [flag](W& w) { return Json(w.options().*flag); };
    };
    CommandGroup group = builtinGroup("window");
    group.on("inner_size", query([](W& w) { return sizeJson(w.innerSize()); }))
        .on("outer_size", query([](W& w) { return sizeJson(w.outerSize()); }))
        .on("inner_position", query([](W& w) { return positionJson(w.innerPosition()); }))
        .on("outer_position", query([](W& w) { return positionJson(w.outerPosition()); }))
        .on("scale_factor", query([](W& w) { return Json(w.scaleFactor()); }))
        .on("title", query([](W& w) { return Json(w.title()); }))
        .on("theme", query([](W& w) { return Json(w.theme()); }))
        .on("is_maximized", query([](W& w) { return Json(w.isMaximized()); }))
        .on("is_minimized", query([](W& w) { return Json(w.isMinimized()); }))
        .on("is_fullscreen", query([](W& w) { return Json(w.isFullscreen()); }))
        .on("is_focused", query([](W& w) { return Json(w.isFocused()); }))
        .on("is_visible", query([](W& w) { return Json(w.isVisible()); }))
        .on("is_decorated", query([](W& w) { return Json(w.isDecorated()); }))
        .on("is_resizable", query([](W& w) { return Json(w.isResizable()); }))
        .on("is_always_on_top", query([](W& w) { return Json(w.isAlwaysOnTop()); }))
        .on("is_enabled", query([](W&) { return Json(true); }))
        .on("is_maximizable", query(option(&platform::WindowOptions::maximizable)))
        .on("is_minimizable", query(option(&platform::WindowOptions::minimizable)))
        .on("is_closable", query(option(&platform::WindowOptions::closable)))
        .on("current_monitor", query([](W& w) { return monitorJson(w.currentMonitor()); }))
        .on("cursor_position", query([](W& w) { return positionJson(w.cursorPosition()); }))
        .on("activity_name", query([](W&) { return Json(nullptr); }))
        .on("scene_identifier", query([](W&) { return Json(nullptr); }))
        .on("internal_toggle_maximize", query([](W& w) {
                // A window whose options rule out resizing or maximizing is left as it is. The
                // reply is null either way, so the caller can't tell from it whether anything
                // happened.
                if (w.options().resizable && w.options().maximizable) w.toggleMaximize();
                return Json(nullptr);
            }))
        .on("get_all_windows",
            [directory](Invocation&, const CommandArgs&) -> HandlerResult { return Json(directory->windowLabels()); })
        .on("available_monitors",
            [directory](Invocation&, const CommandArgs&) -> HandlerResult {
                // Starts as an array so that no monitors gives [] and not null.
                Json list = Json::array();
                for (const auto& m : directory->windowSystem().monitors()) list.push_back(monitorJson(m));
                return list;
            })
        .on("primary_monitor",
            [directory](Invocation&, const CommandArgs&) -> HandlerResult {
                return monitorJson(directory->windowSystem().primaryMonitor());
            })
        .on("monitor_from_point", [directory](Invocation&, const CommandArgs& args) -> HandlerResult {
            // Both coordinates are read before any monitor is looked at, so a missing one ends the
            // command with an error, not with "no monitor".
            const double x = TRY(args.required<double>("x"));
            const double y = TRY(args.required<double>("y"));
            // Left and top edges belong to a monitor, right and bottom edges don't, so neighbours
            // never share a point: with 1920-wide monitors at x = 0 and x = 1920, x = 1920 falls
            // on the second. If monitors overlap, the first listed wins.
            for (const auto& m : directory->windowSystem().monitors())
                if (x >= static_cast<double>(m.position.x) && x < static_cast<double>(m.position.x + m.size.width) &&
                    y >= static_cast<double>(m.position.y) && y < static_cast<double>(m.position.y + m.size.height))
                    return monitorJson(m);
            // The point lies outside the monitors, for example in a gap between two of unequal
            // height.
            return nullptr;
        });
    return group;
}

}  // namespace solvane
