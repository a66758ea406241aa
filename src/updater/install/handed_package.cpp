#include "updater/install/handed_package.h"

#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "platform/os.h"
#include "updater/install/debian_package.h"
#include "updater/install/kept_package.h"
#include "updater/install/package_kind.h"
#include "updater/install/payload_identity.h"

namespace solvane {

namespace fs = std::filesystem;

std::optional<PackageOpener> findPackageOpener(std::string_view searchPath) {
    // The desktop's own opener first: it asks the desktop which program takes
    // .deb files (a software centre, a package installer); gio is GNOME's.
    const std::pair<std::string_view, std::vector<std::string>> kOpeners[] = {{"xdg-open", {}}, {"gio", {"open"}}};
    for (const auto& [name, arguments] : kOpeners) {
        std::size_t start = 0;
        while (start <= searchPath.size()) {
            const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
            const std::string_view folder = searchPath.substr(start, end - start);
            start = end + 1;
            if (folder.empty() || folder.front() != '/') continue;  // (a relative entry names no fixed program)
            const fs::path program = fs::path(std::string(folder)) / std::string(name);
            std::error_code ec;
            const auto status = fs::status(program, ec);
            if (!ec && fs::is_regular_file(status) &&
                (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
                    fs::perms::none)
                return PackageOpener{program, arguments};
        }
    }
    return std::nullopt;
}

namespace {

class HandedPackage final : public UpdateInstaller {
public:
    explicit HandedPackage(HandedPackageOptions options) : options_(std::move(options)) {}

    std::string target() const override { return "linux"; }
    // This installer is what a copy installed from a .deb uses, whatever its marker says.
    std::string installerKind() const override { return "deb"; }
    // Nothing is downloaded when nothing could open the package.
    Result<void> checkInstallable() const override {
        const PackageOpener opener = TRY(this->opener());
        TRY(packageProgram(opener));
        return {};
    }
    // The package this copy last handed over.
    std::optional<fs::path> differentialBase() const override { return keptPackage(keptAt()); }
    Result<PackageKind> recognise(std::span<const std::uint8_t> package) const override {
        if (isDebPackage(package)) return PackageKind::Deb;
        return fail("invalid updater binary format");
    }
    // Kept where the opener can read it after this process has ended (the
    // download's folder goes with it), then opened; a failed start puts the
    // package back for the page.
    Result<void> install(const PendingUpdate& update, const PackageFile& package, const InstallHost&) const override {
        const PackageOpener opener = TRY(this->opener());
        {
            // The very release that was offered to this copy, before it is kept or handed over.
            const platform::MappedFile bytes = TRY(package.map());
            TRY(recognise(bytes.span()));
            auto identity = readDebIdentity(bytes.span());
            if (!identity) return notTheOfferedRelease(update.version, identity.error());
            TRY(checkDebIdentity(*identity, expectedIdentity(package.signedNextKey()), update.version));
        }
        const auto place = keptAt();
        if (!place) return fail("cannot install the update: the user's data folder is not known");
        KeptPackage kept(package.path(), *place);
        if (!kept.kept())
            return fail("cannot install the update: the package could not be kept at " + pathText(*place) +
                        " for the package installer");
        std::vector<std::string> arguments = opener.arguments;
        arguments.push_back(place->string());
        auto opened = run(opener.program, arguments, kOpenerPatience);
        if (!opened) {
            kept.notLaunched();
            return fail("cannot install the update: " + pathText(opener.program) +
                        " could not be started: " + opened.error());
        }
        // The package stays kept either way: the user may install it by hand.
        kept.launched();
        if (opened->status && *opened->status != 0)
            return fail("cannot install the update: the package installer did not open the new version (" +
                        pathText(opener.program) + " ended with status " + std::to_string(*opened->status) +
                        firstLine(opened->output) + "); the package is kept at " + pathText(*place) +
                        ": install it with `sudo apt install " + pathText(*place) + "`");
        return {};
    }

private:
    Result<platform::OsServices::ProgramRun> run(const fs::path& program, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds patience) const {
        return options_.run ? options_.run(program, args, patience)
                            : platform::os().runAndWait(program, args, patience);
    }

    static std::string firstLine(const std::string& output) {
        const std::string line = output.substr(0, output.find('\n'));
        return line.empty() ? "" : ": " + line;
    }

    // The program this desktop opens .deb packages with (its desktop entry's
    // name), asked of the opener's own database; a failure when there is none.
    Result<std::string> packageProgram(const PackageOpener& opener) const {
        const bool gio = opener.program.filename() == "gio";
        const fs::path tool = gio ? opener.program : opener.program.parent_path() / "xdg-mime";
        const std::vector<std::string> args =
            gio ? std::vector<std::string>{"mime", std::string(kDebMediaType)}
                : std::vector<std::string>{"query", "default", std::string(kDebMediaType)};
        auto asked = run(tool, args, std::chrono::seconds(10));
        // gio: "Default application for “<type>”: <entry>.desktop" (in the
        // user's language) or a line saying there is none; xdg-mime: the entry
        // or nothing.
        std::string entry;
        if (asked && asked->status == 0) {
            const std::string line = asked->output.substr(0, asked->output.find('\n'));
            if (line.ends_with(".desktop"))
                entry = line.substr(line.rfind(' ') + 1);  // (the whole line when it has no blank)
        }
        if (entry.empty())
            return fail("cannot install the update: no program on this desktop opens .deb packages (" +
                        std::string(kDebMediaType) +
                        "); nothing was downloaded: make a package installer (such as GNOME Software) the one that "
                        "opens them, or install the new version with `sudo apt install ./<package>.deb` once it is "
                        "downloaded from the service");
        return entry;
    }

    Result<PackageOpener> opener() const {
        const std::string path =
            options_.searchPath ? *options_.searchPath : platform::os().environmentVariable("PATH").value_or("");
        if (auto found = findPackageOpener(path)) return *found;
        return fail(
            "cannot install the update: this copy was installed from a .deb package, and no program to open the new "
            "version's package with (xdg-open or gio) was found; nothing was downloaded: install xdg-utils or "
            "libglib2.0-bin, or install the new version with `sudo apt install ./<package>.deb` once it is downloaded "
            "from the service");
    }

    std::optional<fs::path> keptAt() const { return keptPackagePlace(options_.keepPackageAt, "last-package.deb"); }

    HandedPackageOptions options_;
};

}  // namespace

std::shared_ptr<const UpdateInstaller> handedPackage(HandedPackageOptions options) {
    return std::make_shared<HandedPackage>(std::move(options));
}

}  // namespace solvane
