// The data of the permissions, what a new command group adds itself to: one
// record per group (its commands and its default set) and the grant this
// product is built with. The matching is permissions.cpp's.
#include "bridge/permission_vocabulary.h"

#include <sstream>

namespace solvane {
namespace {

// Splits at any whitespace, a run of it counting as one separator; blank text gives an empty list.
// The adjacent literals in the table below therefore need a space at each join: without it, "name"
// and "register_listener" would fuse into one unknown command.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Keeps the order of the commands and turns "emit_to" into "allow-emit-to". The names carry no
// colon, which tells resolvePermissions to look them up in the group's own record.
std::vector<std::string> allowAll(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(permissionName("allow", c));
    return out;
}

// `key` is what a permission reference starts with, `groupName` what ends up in the command's
// table key: "core:app:allow-version" leads to "plugin:app|version". Every name in `defaults` must
// also stand in `commands`. One that does not still gets an allow- permission here, but
// resolvePermissions finds no command for it and fails as soon as the default set is expanded.
GroupPermissions group(std::string key, std::string groupName, std::string_view commands, std::string_view defaults) {
    return {std::move(key), std::move(groupName), words(commands), allowAll(words(defaults))};
}

// A group whose default set allows every one of its commands.
GroupPermissions groupAllowedByDefault(std::string key, std::string groupName, std::string_view commands) {
    // A command added to such a group is at once permitted wherever the group's default set is
    // granted.
    return group(std::move(key), std::move(groupName), commands, commands);
}

}  // namespace

// The list is built by the first call. Initialization of a local static is thread-safe, so
// concurrent first callers wait for one build and then share the same vector. Callers may keep the
// reference and pointers to its records, since the vector is const from then on.
const std::vector<GroupPermissions>& permissionVocabulary() {
    static const std::vector<GroupPermissions> kVocabulary = [] {
        // Groups with two lists have a default set narrower than their commands. "app_hide" is
        // missing from the second list of "core:app", so "core:default" does not permit it; a
        // grant would have to name "core:app:allow-app-hide". The "log" record has an empty group
        // name, which makes its table key "plugin:|log".
        std::vector<GroupPermissions> v = {
            group("core:app", "app",
                  "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier name "
                  "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
                  "supports_multiple_windows platform_version version",
                  "bundle_type identifier name register_listener remove_listener supports_multiple_windows "
                  "platform_version version"),
            groupAllowedByDefault("core:event", "event", "emit emit_to listen unlisten"),
            groupAllowedByDefault("core:image", "image", "from_bytes from_path new rgba size"),
            groupAllowedByDefault(
                "core:menu", "menu",
                "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
                "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
                "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"),
            groupAllowedByDefault("core:path", "path",
                                  "basename dirname extname is_absolute join normalize resolve resolve_directory"),
            groupAllowedByDefault("core:resources", "resources", "close"),
            groupAllowedByDefault(
                "core:tray", "tray",
                "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
                "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"),
            group("core:webview", "webview",
                  "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
                  "internal_toggle_devtools print reparent set_webview_auto_resize set_webview_background_color "
                  "set_webview_focus set_webview_position set_webview_size set_webview_zoom webview_close "
                  "webview_hide webview_position webview_show webview_size",
                  "get_all_webviews internal_toggle_devtools webview_position webview_size"),
            group("core:window", "window",
                  "activity_name available_monitors center close create current_monitor cursor_position destroy "
                  "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top "
                  "is_closable is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
                  "is_minimizable is_minimized is_resizable is_visible maximize minimize monitor_from_point "
                  "outer_position outer_size primary_monitor request_user_attention scale_factor scene_identifier "
                  "set_always_on_bottom set_always_on_top set_background_color set_badge_count set_badge_label "
                  "set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
                  "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable "
                  "set_fullscreen set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
                  "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow "
                  "set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
                  "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging "
                  "theme title toggle_maximize unmaximize unminimize",
                  "activity_name available_monitors current_monitor cursor_position get_all_windows "
                  "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
                  "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
                  "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor "
                  "scale_factor scene_identifier theme title"),
            groupAllowedByDefault("log", "", "log"),
            groupAllowedByDefault("process", "process", "exit restart"),
            groupAllowedByDefault("updater", "updater", "check download download_and_install install"),
        };
        // "core": the default sets of the built-in groups above.
        GroupPermissions core{std::string(kCoreGroupKey), "", {}, {}};
        // Adds references such as "core:app:default", whose colon marks them as complete, so
        // expansion moves on to that group's record. "log", "process" and "updater" fail the test
        // and have to be granted by their own names. A new "core:" group joins without a change
        // here.
        for (const auto& record : v)
            if (isCoreRecord(record)) core.defaultSet.push_back(record.key + ":default");
        // Appended after the loop, because growing the vector while it is being iterated would
        // invalidate the iteration.
        v.push_back(std::move(core));
        return v;
    }();
    return kVocabulary;
}

PermissionGrant productGrant(std::string_view serviceOrigin) {
    // Local pages and the three URL patterns make four origins, so resolution stores four grants
    // for each permitted command. The port pattern "*" also matches a URL without a port. With no
    // web view globs, the window label alone decides, and it must be "main". "log" is not among
    // the permissions, so its command stays refused.
    return PermissionGrant{
        .windows = {"main"},
        .webviews = {},
        .local = true,
        .remoteUrls = {std::string(serviceOrigin) + "/*", "http://localhost:*/*", "http://127.0.0.1:*/*"},
        .permissions = {"core:default", "process:default", "updater:default"},
    };
}

}  // namespace solvane
