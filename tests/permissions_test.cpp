// The permission vocabulary, its resolution and the check.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "bridge/permission_vocabulary.h"
#include "bridge/permissions.h"

using namespace solvane;

namespace {
// Resolved once, at first use, and shared by the tests as const, so none of them can change what
// another sees. The result is unwrapped directly: the product's grant has to resolve.
const PermissionTables& productTables() {
    static const PermissionTables tables =
        *resolvePermissions(productGrant("https://solvane.tavik.fr"), permissionVocabulary());
    return tables;
}
// An origin that is not local and carries the page's URL. The URL is unwrapped unchecked, so pass
// only text that parses.
InvocationOrigin remote(const char* url) {
    return {false, *Url::parse(url)};
}
// The application's own pages: local, and without a URL, so code that reads `url` has to test it
// first.
const InvocationOrigin kLocal{true, std::nullopt};
}  // namespace

// Each command carries one grant for local pages and one for each of three remote patterns: the
// product's site and the two loopback hosts on any port. The group counts add up to the 98
// commands, so moving a command between groups shows even though the total stays the same.
TEST(Permissions, ResolutionGivesNinetyEightCommandsWithFourGrantsEach) {
    const PermissionTables& t = productTables();
    EXPECT_TRUE(t.denied.empty());
    ASSERT_EQ(t.permitted.size(), 98u);
    std::map<std::string, int> perGroup;
    for (const auto& [command, grants] : t.permitted) {
        ASSERT_TRUE(command.starts_with("plugin:")) << command;
        // "plugin:" has 7 characters, and the assertion before guarantees them. In
        // "plugin:app|version" the '|' is at 10, so 10 - 7 = 3 characters from position 7 give
        // "app".
        perGroup[command.substr(7, command.find('|') - 7)]++;
        ASSERT_EQ(grants.size(), 4u) << command;
        EXPECT_TRUE(grants[0].origin.local);
        EXPECT_EQ(grants[1].origin.remote->text(), "https://solvane.tavik.fr/*");
        EXPECT_EQ(grants[2].origin.remote->text(), "http://localhost:*/*");
        EXPECT_EQ(grants[3].origin.remote->text(), "http://127.0.0.1:*/*");
        // Grants name the window and leave the webviews empty, so a check is decided by the
        // window's label.
        for (const auto& g : grants) {
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
            EXPECT_TRUE(g.webviews.empty());
        }
    }
    EXPECT_EQ(perGroup, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"process", 2},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 28}}));
    for (const char* c : {"plugin:updater|download_and_install", "plugin:window|internal_toggle_maximize",
                          "plugin:app|version", "plugin:process|restart"})
        EXPECT_TRUE(t.permitted.count(c)) << c;
    // These are refused by being absent: the denied table is empty, so nothing forbids them
    // explicitly.
    for (const char* c : {"plugin:window|start_dragging", "plugin:window|set_title", "plugin:app|app_hide",
                          "plugin:log|log", "plugin:webview|print"})
        EXPECT_FALSE(t.permitted.count(c)) << c;
}

// Any change to the resolved commands has to be made in the data file as well. Both lists are
// compared in order, so the file must follow the order in which the table is walked.
TEST(Permissions, ThePermittedCommandsAreExactlyThePinnedList) {
    std::ifstream in(std::string(SOLVANE_SOURCE_DIR) + "/tests/data/permitted_commands.txt");
    std::vector<std::string> pinned;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '#') pinned.push_back(line);
    // A file that cannot be opened gives an empty list, which stops the test here.
    ASSERT_EQ(pinned.size(), 98u);
    std::vector<std::string> resolved;
    for (const auto& [command, grants] : productTables().permitted) resolved.push_back(command);
    EXPECT_EQ(resolved, pinned);
}

TEST(Permissions, VocabularyNamesAndSets) {
    // The action goes in front and underscores become hyphens.
    EXPECT_EQ(permissionName("allow", "is_maximized"), "allow-is-maximized");
    EXPECT_EQ(permissionName("deny", "download_and_install"), "deny-download-and-install");
    // A single permission and a deny reach the right table.
    PermissionGrant grant{
        {"main"}, {}, true, {}, {"updater:allow-check", "process:deny-exit", "core:window:allow-title"}};
    auto t = resolvePermissions(grant, permissionVocabulary());
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->permitted.size(), 2u);
    EXPECT_TRUE(t->permitted.count("plugin:updater|check"));
    EXPECT_TRUE(t->permitted.count("plugin:window|title"));
    EXPECT_TRUE(t->denied.count("plugin:process|exit"));
    EXPECT_FALSE(checkPermission(*t, "plugin:process|exit", "main", "main", kLocal));

    // An unknown name fails the whole resolution and is named in the error, so a misspelt
    // permission is not silently dropped.
    grant.permissions = {"updater:allow-everything"};
    EXPECT_EQ(resolvePermissions(grant, permissionVocabulary()).error(),
              "unknown permission `updater:allow-everything`");
}

TEST(Permissions, CheckByOriginAndLabel) {
    const PermissionTables& t = productTables();
    struct Case {
        const char* command;
        InvocationOrigin origin;
        const char* window;
        bool permitted;
    };
    const std::vector<Case> cases = {
        {"plugin:updater|check", remote("https://solvane.tavik.fr"), "main", true},
        {"plugin:updater|check", remote("https://solvane.tavik.fr/home?tab=1#x"), "main", true},
        {"plugin:updater|check", remote("https://SOLVANE.tavik.fr:443/"), "main", true},
        {"plugin:updater|check", kLocal, "main", true},
        {"plugin:updater|check", remote("http://localhost:1420"), "main", true},
        {"plugin:updater|check", remote("http://localhost"), "main", true},
        {"plugin:updater|check", remote("http://127.0.0.1:8080"), "main", true},
        {"plugin:updater|check", remote("http://solvane.tavik.fr"), "main", false},
        {"plugin:updater|check", remote("https://solvane.tavik.fr.evil.example"), "main", false},
        {"plugin:updater|check", remote("https://localhost:1420"), "main", false},
        {"plugin:updater|check", remote("http://127.0.0.2:8080"), "main", false},
        {"plugin:updater|check", kLocal, "mainx", false},
        {"plugin:updater|check", kLocal, "Main", false},
        {"plugin:window|set_title", remote("https://solvane.tavik.fr"), "main", false},
        {"not_a_plugin", remote("https://solvane.tavik.fr"), "main", false},
    };
    for (const auto& c : cases) {
        // The webview label is arbitrary on purpose: it must not influence the outcome while the
        // grants name a window only.
        const bool permitted = checkPermission(t, c.command, c.window, "anything", c.origin).has_value();
        EXPECT_EQ(permitted, c.permitted)
            << c.command << " " << (c.origin.url ? c.origin.url->toString() : "local") << " " << c.window;
    }
    // The check returns just the grants that matched, here one of the command's four, so a caller
    // can see which rule let the page in.
    auto grants = checkPermission(t, "plugin:updater|check", "main", "main", remote("http://localhost:1420"));
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), 1u);
    EXPECT_EQ((*grants)[0].origin.remote->text(), "http://localhost:*/*");
}

TEST(Permissions, GlobAndPatterns) {
    // The pattern must cover the whole text. '*' takes any run of characters, also an empty one;
    // '?' takes exactly one, so "ma?n" fits "main" but not "man". In "a*b*c" the stars take X and
    // Y of "aXbYc", while "aXbY" has no final c left to match.
    const std::vector<std::tuple<const char*, const char*, bool>> globs = {
        {"main", "main", true}, {"main", "main2", false}, {"m*", "main", true},
        {"*", "", true},        {"ma?n", "main", true},   {"ma?n", "man", false},
        {"*n", "main", true},   {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
    };
    for (const auto& [pattern, text, expected] : globs)
        EXPECT_EQ(globMatch(pattern, text), expected) << pattern << " " << text;

    auto p = UrlPattern::compile("https://solvane.tavik.fr/*");
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->matches(*Url::parse("https://solvane.tavik.fr")));
    EXPECT_FALSE(p->matches(*Url::parse("https://solvane.tavik.fr:444/")));
    EXPECT_FALSE(UrlPattern::compile("no-scheme").ok());
}
