// `plugin:path|…`: path arithmetic and the base directories.
#include <filesystem>
#include <functional>
#include <map>

#include "base/file_io.h"
#include "commands/groups.h"
#include "platform/os.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// Reads an argument that must be an array of strings. The first element that is not a string fails
// the whole list, so the caller never works on part of it; an empty array gives an empty list.
Result<std::vector<std::string>> pathList(const CommandArgs& args, const char* key) {
    const Json value = TRY(args.required<Json>(key));
    if (!value.is_array()) return args.invalid(key, jsonInvalidType(value, "a sequence").message);
    std::vector<std::string> out;
    for (const auto& p : value) {
        auto text = jsonAs<std::string>(p);
        if (!text) return args.invalid(key, text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// (Paths come from the page as UTF-8 text and go back as UTF-8 text, on
// every system: pathFromText, pathText.)
std::string lexicallyNormal(const fs::path& p) {
    // Works on the text alone: the disk is not read, so links are not followed and the path need
    // not exist. "a/b/.." normalises to "a/", and the next step makes that "a".
    std::string s = genericPathText(p.lexically_normal());
    // The length check keeps a lone "/", which would otherwise become empty and be answered as
    // ".".
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

// Base directories by the numbers pages use for them.
const std::map<int, std::string>& baseDirectories() {
    // Numbers outside 1 to 23 have no entry and are refused by resolveBase. A name starting with
    // "app" also needs an entry in kApp there.
    static const std::map<int, std::string> kDirs = {
        {1, "audio"},       {2, "cache"},    {3, "config"},        {4, "data"},      {5, "localData"}, {6, "document"},
        {7, "download"},    {8, "picture"},  {9, "public"},        {10, "video"},    {11, "resource"}, {12, "temp"},
        {13, "appConfig"},  {14, "appData"}, {15, "appLocalData"}, {16, "appCache"}, {17, "appLog"},   {18, "desktop"},
        {19, "executable"}, {20, "font"},    {21, "home"},         {22, "runtime"},  {23, "template"},
    };
    return kDirs;
}

// Goes from number to name, then from name to folder. The plain names are handed to knownFolder as
// they stand, so they must be names it understands.
Result<fs::path> resolveBase(int directory, const std::string& identifier) {
    auto it = baseDirectories().find(directory);
    if (it == baseDirectories().end()) return fail("unknown path");
    const std::string& name = it->second;
    auto& os = platform::os();
    if (name == "temp") return os.tempDir();
    // Both names give the folder that holds the running executable.
    if (name == "resource" || name == "executable") return TRY(os.currentExe()).parent_path();
    // The application's own folders lie under a shared one, in a subfolder named by the
    // identifier. For example, 17 is "appLog", which kApp maps to "data", giving the data folder,
    // then the identifier, then "logs".
    if (name.starts_with("app")) {
        static const std::map<std::string, std::string> kApp = {{"appConfig", "config"},
                                                                {"appData", "data"},
                                                                {"appLocalData", "localData"},
                                                                {"appCache", "cache"},
                                                                {"appLog", "data"}};
        // at() throws for a name kApp lacks, so the two tables must be kept in step.
        const fs::path base = TRY(os.knownFolder(kApp.at(name)));
        return name == "appLog" ? base / identifier / "logs" : base / identifier;
    }
    return os.knownFolder(name);
}

// A handler of one `path` argument.
CommandGroup::Handler onePath(std::function<HandlerResult(const fs::path&, const CommandArgs&)> f) {
    // The handler keeps its own copy of `f`, which runs only once the argument has been read and
    // converted.
    return [f](Invocation&, const CommandArgs& args) -> HandlerResult {
        const std::string text = TRY(args.required<std::string>("path"));
        return f(TRY(pathFromText(text)), args);
    };
}

}  // namespace

CommandGroup pathGroup(std::string identifier) {
    CommandGroup group = builtinGroup("path");
    group
        .on("normalize", onePath([](const fs::path& p, const CommandArgs&) -> HandlerResult {
                return p.empty() ? std::string(".") : lexicallyNormal(p);
            }))
        .on("is_absolute",
            onePath([](const fs::path& p, const CommandArgs&) -> HandlerResult { return p.is_absolute(); }))
        .on("dirname", onePath([](const fs::path& p, const CommandArgs&) -> HandlerResult {
                // Normalised first, so that a trailing separator does not count as a level: "a/b/"
                // gives "a", not "a/b".
                const fs::path parent = TRY(pathFromText(lexicallyNormal(p))).parent_path();
                // A single relative name such as "a" ends here, while "/" is its own parent and is
                // returned.
                if (parent.empty() && !p.has_root_path()) return fail("Path does not have a parent");
                return genericPathText(parent.empty() ? p.root_path() : parent);
            }))
        .on("extname", onePath([](const fs::path& p, const CommandArgs&) -> HandlerResult {
                const std::string ext = pathText(p.filename().extension());
                // Covers no extension and a bare dot: "file." yields "." and ".profile" yields
                // nothing. "a.tar.gz" passes with ".gz" and answers "gz".
                if (ext.size() < 2) return fail("Path does not have an extension");
                return ext.substr(1);
            }))
        .on("basename", onePath([](const fs::path& p, const CommandArgs& args) -> HandlerResult {
                const auto ext = TRY(args.optional<std::string>("ext"));
                // Without normalising, "a/b/" would have an empty file name; this way it gives
                // "b".
                std::string name = pathText(TRY(pathFromText(lexicallyNormal(p))).filename());
                if (name.empty() || name == "." || name == "..") return fail("Path does not have a basename");
                // The suffix is compared as plain text, dot included: "a.txt" with ".txt" gives
                // "a", with "txt" gives "a.". A name equal to the suffix is kept whole, so the
                // answer is never empty.
                if (ext && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
                return name;
            }))
        // Joined with separators, then normalised ("a", "/b" gives "a/b").
        .on("join",
            [](Invocation&, const CommandArgs& args) -> HandlerResult {
                std::string joined;
                for (const auto& p : TRY(pathList(args, "paths"))) {
                    if (p.empty()) continue;
                    if (!joined.empty()) joined += '/';
                    joined += p;
                }
                return joined.empty() ? std::string(".") : lexicallyNormal(TRY(pathFromText(joined)));
            })
        .on("resolve",
            [](Invocation&, const CommandArgs& args) -> HandlerResult {
                const auto paths = TRY(pathList(args, "paths"));
                std::error_code ec;
                fs::path resolved = fs::current_path(ec);
                // Unlike join, an absolute entry replaces what was gathered before it: "a", "/b",
                // "c" gives "/b/c" where "/b" is absolute.
                for (const auto& p : paths) resolved /= TRY(pathFromText(p));
                return lexicallyNormal(resolved);
            })
        .on("resolve_directory", [identifier](Invocation&, const CommandArgs& args) -> HandlerResult {
            const auto directory = TRY(args.required<std::int32_t>("directory"));
            const auto sub = TRY(args.optional<std::string>("path"));
            const fs::path base = TRY(resolveBase(directory, identifier));
            // With no `path`, or an empty one, the base is returned without being normalised.
            return (sub && !sub->empty()) ? lexicallyNormal(base / TRY(pathFromText(*sub))) : genericPathText(base);
        });
    return group;
}

}  // namespace solvane
