/*
 * Decides whether a page may run a command. A grant's permission names are first expanded through
 * the vocabulary into two tables keyed by command, one for permits and one for denials, with the
 * origin patterns compiled on the way. Each check then only reads these tables: a denial whose
 * origin fits refuses the command, otherwise the permits that fit both origin and labels are
 * returned. URL parts and labels go through the same glob matcher.
 */
#include "bridge/permissions.h"

#include <functional>
#include <set>

namespace solvane {
// The size test comes first so that the index below stays in range. "core" fails it, and "corex"
// fails for lack of the colon.
bool isCoreRecord(const GroupPermissions& record) {
    return record.key.size() > kCoreGroupKey.size() && record.key.starts_with(kCoreGroupKey) &&
           record.key[kCoreGroupKey.size()] == ':' && !record.group.empty();
}

// Resolution builds names this way and compares them instead of turning a name back into a
// command, which a hyphen would leave ambiguous.
std::string permissionName(std::string_view verb, std::string_view command) {
    std::string name = std::string(verb) + "-";
    for (char c : command) name += c == '_' ? '-' : c;
    return name;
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
    // matches() compares the path alone, so a query or fragment is cut off. A "?" in a path
    // pattern therefore never acts as a wildcard.
    if (auto cut = p.pathname_.find_first_of("?#"); cut != std::string::npos) p.pathname_.resize(cut);
    if (authority.empty()) return fail("invalid URL pattern `" + p.text_ + "`: a host is required");
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        p.hostname_ = std::string(authority.substr(0, colon));
        p.port_ = std::string(authority.substr(colon + 1));
    } else {
        p.hostname_ = std::string(authority);
    }
    // globMatch compares characters exactly, so the host pattern is lowered here; scheme and path
    // keep their case.
    for (char& c : p.hostname_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A port equal to the scheme's default is no port at all, as in URLs.
    if (auto def = Url::defaultPort(p.protocol_); def && p.port_ == std::to_string(*def)) p.port_.clear();
    return p;
}

bool UrlPattern::matches(const Url& url) const {
    // A URL without a port yields empty text, which fits an empty port pattern or "*" but not
    // "8080".
    const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
    return globMatch(protocol_, url.scheme()) && globMatch(hostname_, url.host()) && globMatch(port_, port) &&
           globMatch(pathname_, url.path());
}

// Only the latest star is remembered, and on a mismatch it takes one more character. For "a*c" and
// "abcc" the star first takes nothing, then "b", then "bc", after which "c" ends both. A star also
// runs across "/".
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
    // The text is used up, so what is left of the pattern may only be stars, which match nothing.
    return p == pattern.size();
}

// ---- resolution -------------------------------------------------------------------

Result<PermissionTables> resolvePermissions(const PermissionGrant& grant,
                                            const std::vector<GroupPermissions>& vocabulary) {
    // One entry per origin the grant covers, copied later into each command's grants. A single
    // pattern that does not compile fails the whole resolution.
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
    // Follows a reference down to single commands: "core:default" leads to "core:app:default",
    // then to "core:app:allow-version", which fills "plugin:app|version". It is a std::function
    // because a lambda cannot call itself by name.
    std::function<Result<void>(const std::string&)> expand = [&](const std::string& reference) -> Result<void> {
        // A repeated reference succeeds without effect, so a command reached both through a set
        // and by name gets its grants once.
        if (!seen.insert(reference).second) return {};
        // The last colon separates the name, since keys such as "core:app" contain one themselves.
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
                // Each origin gets its own grant, all with the same label globs.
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

// A local invocation fits local grants only, whatever its URL. A remote one without a URL fits
// none.
bool originMatches(const CommandGrant& grant, const InvocationOrigin& origin) {
    if (origin.local) return grant.origin.local;
    return !grant.origin.local && origin.url && grant.origin.remote->matches(*origin.url);
}

// One matching glob from either list is enough; two empty lists match nothing.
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
    // Denials are tested by origin alone, so one refuses the command in every window and web view
    // of that origin.
    if (auto denied = tables.denied.find(key); denied != tables.denied.end())
        for (const auto& g : denied->second)
            if (originMatches(g, origin)) return std::nullopt;
    auto permitted = tables.permitted.find(key);
    if (permitted == tables.permitted.end()) return std::nullopt;
    std::vector<CommandGrant> kept;
    for (const auto& g : permitted->second)
        if (originMatches(g, origin) && labelsMatch(g, windowLabel, webviewLabel)) kept.push_back(g);
    // An engaged result therefore holds at least one grant.
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace solvane
