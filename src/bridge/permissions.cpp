#include "bridge/permissions.h"

#include <functional>
#include <set>
#include <sstream>

namespace solvane {
namespace {

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> allowAll(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(permissionName("allow", c));
    return out;
}

GroupPermissions group(std::string key, std::string groupName, std::string_view commands, std::string_view defaults) {
    return {std::move(key), std::move(groupName), words(commands), allowAll(words(defaults))};
}

// A group whose default set allows every one of its commands.
GroupPermissions groupAllowedByDefault(std::string key, std::string groupName, std::string_view commands) {
    return group(std::move(key), std::move(groupName), commands, commands);
}

}  // namespace

bool isCoreRecord(const GroupPermissions& record) {
    return record.key.size() > kCoreGroupKey.size() && record.key.starts_with(kCoreGroupKey) &&
           record.key[kCoreGroupKey.size()] == ':' && !record.group.empty();
}

std::string permissionName(std::string_view verb, std::string_view command) {
    std::string name = std::string(verb) + "-";
    for (char c : command) name += c == '_' ? '-' : c;
    return name;
}

const std::vector<GroupPermissions>& permissionVocabulary() {
    static const std::vector<GroupPermissions> kVocabulary = [] {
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
        v.push_back({std::string(kCoreGroupKey),
                     "",
                     {},
                     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                      "core:tray:default"}});
        return v;
    }();
    return kVocabulary;
}

PermissionGrant productGrant(std::string_view serviceOrigin) {
    return PermissionGrant{
        .windows = {"main"},
        .webviews = {},
        .local = true,
        .remoteUrls = {std::string(serviceOrigin) + "/*", "http://localhost:*/*", "http://127.0.0.1:*/*"},
        .permissions = {"core:default", "process:default", "updater:default"},
    };
}

// ---- URL patterns ---------------------------------------------------------------

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
    UrlPattern p;
    p.text_ = std::string(pattern);
    const auto schemeEnd = pattern.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0)
        return fail("invalid URL pattern `" + p.text_ + "`: a scheme is required");
    p.protocol_ = std::string(pattern.substr(0, schemeEnd));
    std::string_view rest = pattern.substr(schemeEnd + 3);
    const auto pathStart = rest.find('/');
    std::string_view authority = rest.substr(0, pathStart);
    p.pathname_ = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
    if (auto cut = p.pathname_.find_first_of("?#"); cut != std::string::npos) p.pathname_.resize(cut);
    if (authority.empty()) return fail("invalid URL pattern `" + p.text_ + "`: a host is required");
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        p.hostname_ = std::string(authority.substr(0, colon));
        p.port_ = std::string(authority.substr(colon + 1));
    } else {
        p.hostname_ = std::string(authority);
    }
    for (char& c : p.hostname_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A port equal to the scheme's default is no port at all, as in URLs.
    if (auto def = Url::defaultPort(p.protocol_); def && p.port_ == std::to_string(*def)) p.port_.clear();
    return p;
}

bool UrlPattern::matches(const Url& url) const {
    const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
    return globMatch(protocol_, url.scheme()) && globMatch(hostname_, url.host()) && globMatch(port_, port) &&
           globMatch(pathname_, url.path());
}

bool globMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// ---- resolution -------------------------------------------------------------------

Result<PermissionTables> resolvePermissions(const PermissionGrant& grant,
                                            const std::vector<GroupPermissions>& vocabulary) {
    std::vector<OriginContext> contexts;
    if (grant.local) contexts.push_back({true, std::nullopt});
    for (const auto& url : grant.remoteUrls) {
        auto pattern = TRY(UrlPattern::compile(url));
        contexts.push_back({false, std::move(pattern)});
    }

    const auto findGroup = [&](std::string_view key) -> const GroupPermissions* {
        for (const auto& g : vocabulary)
            if (g.key == key) return &g;
        return nullptr;
    };

    PermissionTables tables;
    std::set<std::string> seen;  // guards against a set that names itself
    std::function<Result<void>(const std::string&)> expand = [&](const std::string& reference) -> Result<void> {
        if (!seen.insert(reference).second) return {};
        const auto colon = reference.rfind(':');
        if (colon == std::string::npos) return fail("permission `" + reference + "` names no group");
        const GroupPermissions* g = findGroup(reference.substr(0, colon));
        const std::string name = reference.substr(colon + 1);
        if (!g) return fail("unknown permission `" + reference + "`");
        if (name == "default") {
            for (const auto& member : g->defaultSet) {
                const std::string full = member.find(':') == std::string::npos ? g->key + ":" + member : member;
                if (auto r = expand(full); !r) return r;
            }
            return {};
        }
        for (const auto& command : g->commands) {
            for (const char* verb : {"allow", "deny"}) {
                if (name != permissionName(verb, command)) continue;
                auto& table = std::string_view(verb) == "allow" ? tables.permitted : tables.denied;
                auto& grants = table["plugin:" + g->group + "|" + command];
                for (const auto& context : contexts) grants.push_back({context, grant.windows, grant.webviews});
                return {};
            }
        }
        return fail("unknown permission `" + reference + "`");
    };
    for (const auto& permission : grant.permissions) TRY(expand(permission));
    return tables;
}

// ---- the check -------------------------------------------------------------------

namespace {

bool originMatches(const CommandGrant& grant, const InvocationOrigin& origin) {
    if (origin.local) return grant.origin.local;
    return !grant.origin.local && origin.url && grant.origin.remote->matches(*origin.url);
}

bool labelsMatch(const CommandGrant& grant, std::string_view window, std::string_view webview) {
    for (const auto& p : grant.webviews)
        if (globMatch(p, webview)) return true;
    for (const auto& p : grant.windows)
        if (globMatch(p, window)) return true;
    return false;
}

}  // namespace

std::optional<std::vector<CommandGrant>> checkPermission(const PermissionTables& tables, std::string_view command,
                                                         std::string_view windowLabel, std::string_view webviewLabel,
                                                         const InvocationOrigin& origin) {
    const std::string key(command);
    if (auto denied = tables.denied.find(key); denied != tables.denied.end())
        for (const auto& g : denied->second)
            if (originMatches(g, origin)) return std::nullopt;
    auto permitted = tables.permitted.find(key);
    if (permitted == tables.permitted.end()) return std::nullopt;
    std::vector<CommandGrant> kept;
    for (const auto& g : permitted->second)
        if (originMatches(g, origin) && labelsMatch(g, windowLabel, webviewLabel)) kept.push_back(g);
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace solvane
