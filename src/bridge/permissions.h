// Permissions: the records of the command groups (their data is
// permission_vocabulary.cpp's), a grant's resolution into per-command tables,
// and the check that runs on every invocation.
//
// The tables are resolved once when the context is built and are read-only
// afterwards; `check` may run on any thread without a lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace solvane {

// One command group's permission record.
struct GroupPermissions {
    std::string key;                      // "core:window", "updater", ...
    std::string group;                    // the command group it covers ("window"); empty for none
    std::vector<std::string> commands;    // every command: one allow- and one deny- permission each
    std::vector<std::string> defaultSet;  // permissions of its "default" set
};

inline constexpr std::string_view kCoreGroupKey = "core";
// A record of a built-in group ("core:window"): its group name is reserved.
bool isCoreRecord(const GroupPermissions& record);

// "allow-is-maximized" for "is_maximized".
std::string permissionName(std::string_view verb, std::string_view command);

// A URL pattern of the subset in use: scheme, host, port and path components,
// each literal or with "*" wildcards; unspecified parts match anything.
class UrlPattern {
public:
    static Result<UrlPattern> compile(std::string_view pattern);
    bool matches(const Url& url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string protocol_, hostname_, port_, pathname_;
};

// Glob over a whole label: "*" any run, "?" one character.
bool globMatch(std::string_view pattern, std::string_view text);

struct OriginContext {
    bool local = true;
    std::optional<UrlPattern> remote;  // set when !local
};

struct CommandGrant {
    OriginContext origin;
    std::vector<std::string> windows;   // label globs
    std::vector<std::string> webviews;  // label globs
};

struct PermissionGrant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<std::string> remoteUrls;
    std::vector<std::string> permissions;  // "core:default", "updater:allow-check", ...
};

struct PermissionTables {
    std::map<std::string, std::vector<CommandGrant>> permitted;  // "plugin:<group>|<command>"
    std::map<std::string, std::vector<CommandGrant>> denied;
};

// Expands the grant's sets through the vocabulary into per-command grants.
// Fails on an unknown permission or a pattern that does not compile.
Result<PermissionTables> resolvePermissions(const PermissionGrant& grant,
                                            const std::vector<GroupPermissions>& vocabulary);

// Where an invocation comes from.
struct InvocationOrigin {
    bool local = false;
    std::optional<Url> url;  // remote pages: the page's origin or address
};

// The matching grants, or nothing when the command is refused.
std::optional<std::vector<CommandGrant>> checkPermission(const PermissionTables& tables, std::string_view command,
                                                         std::string_view windowLabel, std::string_view webviewLabel,
                                                         const InvocationOrigin& origin);

}  // namespace solvane
