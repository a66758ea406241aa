// The shell's own command groups. Arguments and results use lower camel
// case; sizes and positions are physical pixels.
#include <filesystem>
#include <functional>
#include <map>

#include "bridge/args.h"
#include "platform/os.h"
#include "shell/shell.h"
#include "updater/update_check.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using platform::MonitorInfo;
using platform::PhysicalPosition;
using platform::PhysicalSize;

// Sizes, positions and monitors go through these three helpers, so the window, webview and monitor
// commands share one shape for each.
Json size(const PhysicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }
Json position(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }
// Without a monitor the answer is JSON null rather than an object of zeros, so a page can tell a
// missing monitor from one placed at the origin.
Json monitor(const std::optional<MonitorInfo>& m) {
    if (!m) return nullptr;
    return {{"name", m->name},
            {"size", size(m->size)},
            {"position", position(m->position)},
            {"workArea", {{"position", position(m->workAreaPosition)}, {"size", size(m->workAreaSize)}}},
            {"scaleFactor", m->scaleFactor}};
}

// A table of commands: name -> handler returning the result or an error.
using Handler = std::function<Result<Json>(Invocation&, const CommandArgs&)>;

// Shared dispatch for the groups below: a subclass fills the table in its constructor, and its
// handlers return a Result instead of answering themselves. One place turns that Result into the
// response, so a handler that also used inv.respond would answer twice.
class TableGroup : public CommandGroup {
public:
    // The return value says whether the command was answered, not whether it succeeded. A name
    // missing from the table returns false with nothing sent; a handler's error is sent as a
    // failure and still returns true.
    bool handle(Invocation& inv) override {
        auto it = commands_.find(inv.command);
        if (it == commands_.end()) return false;
        const CommandArgs args(inv.request, inv.command);
        auto result = it->second(inv, args);
        if (result) inv.respond.ok(*result);
        else inv.respond.fail(result.takeError());
        return true;
    }

protected:
    // Filled during construction and only read afterwards. The transparent comparator lets a
    // lookup use a string view or literal without building a std::string.
    std::map<std::string, Handler, std::less<>> commands_;
};

// ---- app ------------------------------------------------------------------------

class AppGroup final : public TableGroup {
public:
    explicit AppGroup(Shell& shell) {
        // These values are read once and captured by copy, so the answers stay fixed for the life
        // of the group and its handlers hold no reference to the shell.
        const Application& app = shell.app();
        const Json version = app.context().productInfo.version.toString();
        const Json name = app.context().productInfo.name;
        const Json identifier = app.config().identifier;
        commands_ = {
            {"version", [version](Invocation&, const CommandArgs&) -> Result<Json> { return version; }},
            {"name", [name](Invocation&, const CommandArgs&) -> Result<Json> { return name; }},
            {"identifier", [identifier](Invocation&, const CommandArgs&) -> Result<Json> { return identifier; }},
            {"bundle_type", [](Invocation&, const CommandArgs&) -> Result<Json> {
                 // A kind without a name is answered as null, not as an empty string.
                 const std::string kind = installerKindName(installerKindMarker());
                 return kind.empty() ? Json(nullptr) : Json(kind);
             }},
            {"platform_version",
             [](Invocation&, const CommandArgs&) -> Result<Json> { return platform::os().platformVersion(); }},
            {"supports_multiple_windows", [](Invocation&, const CommandArgs&) -> Result<Json> { return false; }},
            // Application-level listeners (mobile back button and the like) have
            // nothing to deliver on a desktop; registering them succeeds.
            {"register_listener", [](Invocation&, const CommandArgs& a) -> Result<Json> {
                 // The event name is still required, so a malformed call fails even though nothing
                 // is registered.
                 auto event = a.required<std::string>("event");
                 if (!event) return event.takeError();
                 return nullptr;
             }},
            {"remove_listener", [](Invocation&, const CommandArgs& a) -> Result<Json> {
                 // No listener is kept, so removing one succeeds whether or not it was registered
                 // before.
                 auto event = a.required<std::string>("event");
                 if (!event) return event.takeError();
                 return nullptr;
             }},
        };
    }
};

// The window or web view named by the optional `label` argument, else the caller's.
template <typename Find>
auto byLabel(const CommandArgs& a, const std::string& caller, const char* kind, Find find)
    -> Result<decltype(find(caller))> {
    // A label that cannot be read is an error and does not fall back to the caller; only an absent
    // one does.
    auto label = a.optional<std::string>("label");
    if (!label) return label.takeError();
    const std::string name = label->value_or(caller);
    auto found = find(name);
    // A null result from find becomes an error such as "window not found: settings", so callers
    // may dereference a successful result without another check.
    if (!found) return fail(std::string(kind) + " not found: " + name);
    return found;
}

// ---- window ---------------------------------------------------------------------

class WindowGroup final : public TableGroup {
public:
    // The handlers capture this and are stored in the same object, so a group must stay where it
    // was built; addShellCommandGroups creates it in place with make_shared.
    explicit WindowGroup(Shell& shell) : shell_(shell) {
        using W = platform::NativeWindow;
        // Turns a plain read of a window into a handler. The window is looked up again on each
        // call, and a failed lookup is returned before read runs. The read function is copied into
        // the handler because the handler outlives this constructor.
        const auto query = [this](std::function<Json(W&)> read) -> Handler {
            return [this, read](Invocation& inv, const CommandArgs& a) -> Result<Json> {
                auto w = target(inv, a);
                if (!w) return w.takeError();
                // The first star unwraps the Result and the second the shared pointer, which keeps
                // the window alive while it is read.
                return read(**w);
            };
        };
        // Like query, but answers from the window's configured settings instead of asking the
        // native window. The lookup still comes first, so an unknown label fails here too.
        const auto setting = [this](std::function<bool(const MainWindowSettings&)> read) -> Handler {
            return [this, read](Invocation& inv, const CommandArgs& a) -> Result<Json> {
                auto w = target(inv, a);
                if (!w) return w.takeError();
                const MainWindowSettings* s = shell_.settingsOf((*w)->label());
                // A window without settings counts as permitting the action, the same choice
                // internal_toggle_maximize makes.
                return s ? read(*s) : true;
            };
        };
        // The entries with a constant answer, such as is_enabled and activity_name, still go
        // through query, so they too fail for an unknown label.
        commands_ = {
            {"inner_size", query([](W& w) { return size(w.innerSize()); })},
            {"outer_size", query([](W& w) { return size(w.outerSize()); })},
            {"inner_position", query([](W& w) { return position(w.innerPosition()); })},
            {"outer_position", query([](W& w) { return position(w.outerPosition()); })},
            {"scale_factor", query([](W& w) { return Json(w.scaleFactor()); })},
            {"title", query([](W& w) { return Json(w.title()); })},
            {"theme", query([](W& w) { return Json(w.theme()); })},
            {"is_maximized", query([](W& w) { return Json(w.isMaximized()); })},
            {"is_minimized", query([](W& w) { return Json(w.isMinimized()); })},
            {"is_fullscreen", query([](W& w) { return Json(w.isFullscreen()); })},
            {"is_focused", query([](W& w) { return Json(w.isFocused()); })},
            {"is_visible", query([](W& w) { return Json(w.isVisible()); })},
            {"is_decorated", query([](W& w) { return Json(w.isDecorated()); })},
            {"is_resizable", query([](W& w) { return Json(w.isResizable()); })},
            {"is_always_on_top", query([](W& w) { return Json(w.isAlwaysOnTop()); })},
            {"is_enabled", query([](W&) { return Json(true); })},
            {"is_maximizable", setting([](const MainWindowSettings& s) { return s.maximizable; })},
            {"is_minimizable", setting([](const MainWindowSettings& s) { return s.minimizable; })},
            {"is_closable", setting([](const MainWindowSettings& s) { return s.closable; })},
            {"current_monitor", query([](W& w) { return monitor(w.currentMonitor()); })},
            {"cursor_position", query([](W& w) { return position(w.cursorPosition()); })},
            {"activity_name", query([](W&) { return Json(nullptr); })},
            {"scene_identifier", query([](W&) { return Json(nullptr); })},
            {"internal_toggle_maximize", [this](Invocation& inv, const CommandArgs& a) -> Result<Json> {
                 auto w = target(inv, a);
                 if (!w) return w.takeError();
                 const MainWindowSettings* s = shell_.settingsOf((*w)->label());
                 // Both flags must allow it: with resizable false and maximizable true nothing is
                 // toggled. The page gets null as a success either way, so it has to ask
                 // is_maximized to learn the outcome.
                 if (!s || (s->resizable && s->maximizable)) (*w)->toggleMaximize();
                 return nullptr;
             }},
            {"get_all_windows", [this](Invocation&, const CommandArgs&) -> Result<Json> {
                 return Json(shell_.windowLabels());
             }},
            {"available_monitors", [this](Invocation&, const CommandArgs&) -> Result<Json> {
                 // Made an array explicitly so that a list without monitors is answered as an
                 // empty array; a default Json would be null.
                 Json list = Json::array();
                 for (const auto& m : shell_.windowSystem().monitors()) list.push_back(monitor(m));
                 return list;
             }},
            {"primary_monitor", [this](Invocation&, const CommandArgs&) -> Result<Json> {
                 return monitor(shell_.windowSystem().primaryMonitor());
             }},
            {"monitor_from_point", [this](Invocation&, const CommandArgs& a) -> Result<Json> {
                 // Taken as doubles, so a page may pass fractional coordinates, which are compared
                 // without rounding.
                 auto x = a.required<double>("x");
                 if (!x) return x.takeError();
                 auto y = a.required<double>("y");
                 if (!y) return y.takeError();
                 // Left and top edges belong to a monitor, right and bottom ones do not, so
                 // neighbours never both claim their shared border. With one monitor 1920 wide at
                 // x 0 and the next at x 1920, 1919.5 falls in the first and 1920 in the second.
                 // Where monitors overlap, the first in the list wins.
                 for (const auto& m : shell_.windowSystem().monitors())
                     if (*x >= static_cast<double>(m.position.x) &&
                         *x < static_cast<double>(m.position.x + m.size.width) &&
                         *y >= static_cast<double>(m.position.y) &&
                         *y < static_cast<double>(m.position.y + m.size.height))
                         return monitor(m);
                 // A point outside the monitors is an ordinary answer, null, and not an error.
                 return nullptr;
             }},
        };
    }

private:
    // A page that passes no label asks about the window its request came from.
    Result<std::shared_ptr<platform::NativeWindow>> target(Invocation& inv, const CommandArgs& a) {
        return byLabel(a, inv.request.windowLabel, "window",
                       [this](const std::string& name) { return shell_.window(name); });
    }

    // Borrowed: the shell must outlive this group, whose handlers look windows and settings up
    // through it on each call.
    Shell& shell_;
};

// ---- webview --------------------------------------------------------------------

class WebviewGroup final : public TableGroup {
public:
    // Web views have labels of their own, looked up separately from window labels, so the default
    // here is the calling web view and not its window.
    explicit WebviewGroup(Shell& shell) : shell_(shell) {
        commands_ = {
            {"get_all_webviews", [this](Invocation&, const CommandArgs&) -> Result<Json> {
                 // Each entry carries both labels, which lets a page match a web view to the
                 // window that hosts it.
                 Json list = Json::array();
                 for (const auto& w : shell_.webviews())
                     list.push_back({{"label", w->label()}, {"windowLabel", w->windowLabel()}});
                 return list;
             }},
            // Developer tools are off in this product: nothing opens them.
            {"internal_toggle_devtools", [](Invocation&, const CommandArgs&) -> Result<Json> { return nullptr; }},
            {"webview_position", [this](Invocation& inv, const CommandArgs& a) -> Result<Json> {
                 auto w = target(inv, a);
                 if (!w) return w.takeError();
                 return position((*w)->position());
             }},
            {"webview_size", [this](Invocation& inv, const CommandArgs& a) -> Result<Json> {
                 auto w = target(inv, a);
                 if (!w) return w.takeError();
                 return size((*w)->size());
             }},
        };
    }

private:
    Result<std::shared_ptr<platform::NativeWebview>> target(Invocation& inv, const CommandArgs& a) {
        return byLabel(a, inv.request.webviewLabel, "webview",
                       [this](const std::string& name) { return shell_.webview(name); });
    }

    Shell& shell_;
};

// ---- path -----------------------------------------------------------------------

Result<std::vector<std::string>> pathList(const CommandArgs& a, const char* key) {
    // Read as raw Json first, so that a value of the wrong type and a bad element can each be
    // reported under the argument's name.
    auto value = a.required<Json>(key);
    if (!value) return value.takeError();
    if (!value->is_array()) return a.invalid(key, jsonInvalidType(*value, "a sequence").message);
    std::vector<std::string> out;
    // One element that is not a string fails the whole list, and no partial list is returned. An
    // empty array is valid: join answers it with "." and resolve with the current folder.
    for (const auto& p : *value) {
        auto text = jsonAs<std::string>(p);
        if (!text) return a.invalid(key, text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// Works on the text alone: the path need not exist and links are not followed. The result uses
// forward slashes, so "a/./b/../c/" first becomes "a/c/" and then "a/c".
std::string lexicallyNormal(const fs::path& p) {
    std::string s = p.lexically_normal().generic_string();
    // Normalising keeps a trailing separator, which is dropped here so that a folder has one
    // spelling. The size check leaves a lone "/" as it is.
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

// Base directories by the numbers pages use for them.
const std::map<int, std::string>& baseDirectories() {
    // Built on first use and never changed, so the reference resolveBase takes to a name stays
    // valid.
    static const std::map<int, std::string> kDirs = {
        {1, "audio"},     {2, "cache"},    {3, "config"},  {4, "data"},     {5, "localData"},  {6, "document"},
        {7, "download"},  {8, "picture"},  {9, "public"},  {10, "video"},   {11, "resource"},  {12, "temp"},
        {13, "appConfig"}, {14, "appData"}, {15, "appLocalData"}, {16, "appCache"}, {17, "appLog"},
        {18, "desktop"},  {19, "executable"}, {20, "font"}, {21, "home"},    {22, "runtime"},   {23, "template"},
    };
    return kDirs;
}

// Tries the special cases before the general one: temp, the executable's folder, the application's
// own folders, then the system's known folders. A number outside the table, such as 0 or 24,
// fails.
Result<fs::path> resolveBase(int directory, const std::string& identifier) {
    auto it = baseDirectories().find(directory);
    if (it == baseDirectories().end()) return fail("unknown path");
    const std::string& name = it->second;
    auto& os = platform::os();
    if (name == "temp") return os.tempDir();
    // Resources sit beside the executable, so both names give the same folder.
    if (name == "resource" || name == "executable") {
        auto exe = os.currentExe();
        if (!exe) return exe.takeError();
        return exe->parent_path();
    }
    // The prefix alone selects the application's own folders. A new name in the table that starts
    // with "app" needs an entry in kApp as well, since at throws for a missing key.
    if (name.starts_with("app")) {
        static const std::map<std::string, std::string> kApp = {
            {"appConfig", "config"}, {"appData", "data"}, {"appLocalData", "localData"}, {"appCache", "cache"},
            {"appLog", "data"}};
        auto base = os.knownFolder(kApp.at(name));
        if (!base) return base.takeError();
        // Logs go one level deeper: with the identifier "demo", appData gives demo below the data
        // folder and appLog gives demo/logs there.
        return name == "appLog" ? *base / identifier / "logs" : *base / identifier;
    }
    // The remaining names in the table are also the keys given to knownFolder, so renaming one
    // there changes this lookup.
    return os.knownFolder(name);
}

// Path arithmetic for pages. Most commands work on the text they are given; resolve and
// resolve_directory also ask the system for a folder to start from.
class PathGroup final : public TableGroup {
public:
    explicit PathGroup(Shell& shell) {
        const std::string identifier = shell.app().config().identifier;
        // Wraps the commands that take one required path and fails before f runs when it is
        // missing. The arguments are passed on as well, because basename reads a second one.
        const auto onePath = [](std::function<Result<Json>(const fs::path&, const CommandArgs&)> f) -> Handler {
            return [f](Invocation&, const CommandArgs& a) -> Result<Json> {
                auto p = a.required<std::string>("path");
                if (!p) return p.takeError();
                return f(fs::path(*p), a);
            };
        };
        commands_ = {
            {"normalize", onePath([](const fs::path& p, const CommandArgs&) -> Result<Json> {
                 return p.empty() ? std::string(".") : lexicallyNormal(p);
             })},
            {"is_absolute", onePath([](const fs::path& p, const CommandArgs&) -> Result<Json> { return p.is_absolute(); })},
            {"dirname", onePath([](const fs::path& p, const CommandArgs&) -> Result<Json> {
                 // Normalised first so that a trailing slash does not count as a level: "a/b/"
                 // gives "a", where parent_path alone would give "a/b".
                 const fs::path parent = fs::path(lexicallyNormal(p)).parent_path();
                 // A bare name such as "a" has neither a parent nor a root and fails, while "/" is
                 // its own parent and is returned.
                 if (parent.empty() && !p.has_root_path()) return fail("Path does not have a parent");
                 return parent.empty() ? p.root_path().generic_string() : parent.generic_string();
             })},
            {"extname", onePath([](const fs::path& p, const CommandArgs&) -> Result<Json> {
                 // The extension includes its dot, so fewer than two characters means none or a
                 // lone dot, as in "name."; both fail. "a.tar.gz" gives "gz", and ".profile" has
                 // no extension, since its leading dot belongs to the name.
                 const std::string ext = p.filename().extension().string();
                 if (ext.size() < 2) return fail("Path does not have an extension");
                 return ext.substr(1);
             })},
            {"basename", onePath([](const fs::path& p, const CommandArgs& a) -> Result<Json> {
                 auto ext = a.optional<std::string>("ext");
                 if (!ext) return ext.takeError();
                 std::string name = fs::path(lexicallyNormal(p)).filename().string();
                 // The check follows normalising, so "a/.." has already become "." and fails here,
                 // as does the root, whose file name is empty.
                 if (name.empty() || name == "." || name == "..") return fail("Path does not have a basename");
                 // The ending is compared as plain text, dot included: "a.txt" without ".txt" is
                 // "a", but without "txt" it is "a.". A name equal to the ending is kept whole, so
                 // the result is never empty.
                 if (*ext && name.size() > (*ext)->size() && name.ends_with(**ext))
                     name.resize(name.size() - (*ext)->size());
                 return name;
             })},
            // Joined with separators, then normalised ("a", "/b" gives "a/b").
            {"join", [](Invocation&, const CommandArgs& a) -> Result<Json> {
                 auto paths = pathList(a, "paths");
                 if (!paths) return paths.takeError();
                 std::string joined;
                 for (const auto& p : *paths) {
                     // Skipping empty parts keeps them from adding a separator, which at the front
                     // would turn a relative path into a rooted one.
                     if (p.empty()) continue;
                     if (!joined.empty()) joined += '/';
                     joined += p;
                 }
                 return joined.empty() ? std::string(".") : lexicallyNormal(joined);
             }},
            {"resolve", [](Invocation&, const CommandArgs& a) -> Result<Json> {
                 auto paths = pathList(a, "paths");
                 if (!paths) return paths.takeError();
                 std::error_code ec;
                 fs::path resolved = fs::current_path(ec);
                 // An absolute part replaces everything before it, unlike in join: on Windows "a",
                 // "C:/b", "c" resolves to "C:/b/c". An empty part adds at most a trailing
                 // separator, which lexicallyNormal removes.
                 for (const auto& p : *paths) resolved /= fs::path(p);
                 return lexicallyNormal(resolved);
             }},
            {"resolve_directory", [identifier](Invocation&, const CommandArgs& a) -> Result<Json> {
                 auto directory = a.required<std::int32_t>("directory");
                 if (!directory) return directory.takeError();
                 auto sub = a.optional<std::string>("path");
                 if (!sub) return sub.takeError();
                 // Both arguments are read before the folder is looked up, so a malformed path is
                 // reported even when the number is unknown too.
                 auto base = resolveBase(*directory, identifier);
                 if (!base) return base.takeError();
                 // Only a joined path is normalised: "a/../b" ends as b below the base. With no
                 // path, or an empty one, the base is returned as found, with forward slashes.
                 return (*sub && !(*sub)->empty()) ? lexicallyNormal(*base / **sub) : base->generic_string();
             }},
        };
    }
};

// ---- image, menu, tray ------------------------------------------------------------

// Groups whose commands exist in the permissions but have nothing to act on
// in this client: each answers that it is not available.
class UnavailableGroup final : public CommandGroup {
public:
    explicit UnavailableGroup(std::vector<std::string> commands) : commands_(std::move(commands)) {}
    bool handle(Invocation& inv) override {
        // Names outside the list return false, as in TableGroup, so an unknown command is not
        // mistaken for an unavailable one.
        if (std::find(commands_.begin(), commands_.end(), inv.command) == commands_.end()) return false;
        // The inner fail builds the error and the outer one sends it. The text quotes the command
        // as the request carries it, while the match above uses inv.command.
        inv.respond.fail(fail("Command " + inv.request.command + " is not available in this client"));
        return true;
    }

private:
    std::vector<std::string> commands_;
};

// Takes the names from the permission vocabulary, so the unavailable groups need no second list
// kept in step. A group missing there gives an empty list, and its UnavailableGroup then handles
// nothing.
std::vector<std::string> groupCommands(std::string_view group) {
    for (const auto& g : permissionVocabulary())
        if (g.group == group) return g.commands;
    return {};
}

}  // namespace

// The application's configuration and product info must be loaded by now, because the app and path
// groups copy from them as they are built. The window and webview groups keep a reference to the
// shell instead.
void addShellCommandGroups(Shell& shell, Bridge& bridge) {
    bridge.addGroup("app", std::make_shared<AppGroup>(shell));
    bridge.addGroup("window", std::make_shared<WindowGroup>(shell));
    bridge.addGroup("webview", std::make_shared<WebviewGroup>(shell));
    bridge.addGroup("path", std::make_shared<PathGroup>(shell));
    // Each name is used twice: to register the group with the bridge and to find its commands in
    // the vocabulary.
    for (const char* group : {"image", "menu", "tray"})
        bridge.addGroup(group, std::make_shared<UnavailableGroup>(groupCommands(group)));
}

}  // namespace solvane
