#include "updater/install/launched_installer.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "base/owned.h"
#include "platform/files.h"
#include "platform/os.h"
#include "updater/install/kept_package.h"
#include "updater/install/msi_package.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

// A ZIP entry name that stays inside the folder it is extracted to.
bool isContainedEntry(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive prefix
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = name.find_first_of("/\\", start);
        const std::string_view part =
            name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

void closeArchive(zip_t* archive) {
    zip_discard(archive);
}
void closeEntry(zip_file_t* entry) {
    zip_fclose(entry);
}
using OwnedArchive = Owned<zip_t*, nullptr, closeArchive>;
using OwnedEntry = Owned<zip_file_t*, nullptr, closeEntry>;

// Writes `bytes` into `out`, a file just created as `file`, and closes it; a
// failed write removes the file again.
Result<void> fillNewFile(OwnedFile out, const fs::path& file, std::span<const std::uint8_t> bytes) {
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
    const int writeErrno = errno;
    auto closed = closeFile(out);
    if (written && closed) return {};
    std::error_code ignored;
    fs::remove(file, ignored);
    if (!written) return fail(errnoText(writeErrno ? writeErrno : EIO));
    return closed;
}

}  // namespace

// NSIS: an argument that is empty or holds a space, a tab or a slash is
// quoted. A run of n backslashes before a double quote becomes 2n+1
// backslashes and the quote; in a quoted argument a run of n backslashes at
// the end becomes 2n.
std::string escapeNsisArgument(std::string_view argument) {
    const bool quote = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
    std::string out = quote ? "\"" : "";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(quote ? 2 * backslashes : backslashes, '\\');
    if (quote) out += '"';
    return out;
}

// MSI: an empty argument is four double quotes; one without a space or a
// double quote stays as it is; otherwise double quotes are doubled twice and
// the argument (or, for "-name=value", the value) is enclosed in two double
// quotes on each side.
std::string escapeMsiArgument(std::string_view argument) {
    if (argument.empty()) return "\"\"\"\"";
    if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
    std::string escaped;
    for (char c : argument) {
        if (c == '"')
            escaped += "\"\"\"\"";
        else
            escaped += c;
    }
    const auto equals = escaped.find('=');
    if (escaped.front() == '-' && equals != std::string::npos)
        return escaped.substr(0, equals) + "=\"\"" + escaped.substr(equals + 1) + "\"\"";
    return "\"\"" + escaped + "\"\"";
}

InstallerCommandLine nsisCommandLine(const fs::path& installer, const WindowsInstallSettings& settings,
                                     const std::vector<std::string>& appArgs) {
    std::vector<std::string> args;
    switch (settings.installMode) {
        case WindowsInstallMode::BasicUi:
            break;
        case WindowsInstallMode::Quiet:
            args = {"/S", "/R"};
            break;
        case WindowsInstallMode::Passive:
            args = {"/P", "/R"};
            break;
    }
    args.push_back("/UPDATE");
    args.push_back("/ARGS");
    for (const auto& a : appArgs) args.push_back(escapeNsisArgument(a));
    args.insert(args.end(), settings.installerArgs.begin(), settings.installerArgs.end());
    return {installer, joined(args)};
}

InstallerCommandLine msiCommandLine(const fs::path& package, const WindowsInstallSettings& settings,
                                    const std::vector<std::string>& appArgs,
                                    const std::optional<std::string>& systemRoot) {
    static constexpr std::string_view kModes[] = {"/qb+", "/quiet", "/passive"};
    const std::string_view mode = kModes[static_cast<int>(settings.installMode)];
    // The package path is quoted: a temporary folder under a user name with a
    // space would otherwise split it.
    std::vector<std::string> args = {"/i", "\"" + pathText(package) + "\"", std::string(mode), "/promptrestart"};
    args.insert(args.end(), settings.installerArgs.begin(), settings.installerArgs.end());
    args.push_back("AUTOLAUNCHAPP=True");
    std::vector<std::string> launchArgs;
    for (const auto& a : appArgs) launchArgs.push_back(escapeMsiArgument(a));
    args.push_back("LAUNCHAPPARGS=\"" + joined(launchArgs) + "\"");
    const fs::path msiexec = systemRoot ? fs::path(*systemRoot + "\\System32\\msiexec.exe") : fs::path("msiexec.exe");
    return {msiexec, joined(args)};
}

Result<fs::path> createUpdaterFolder(const fs::path& tempRoot, std::string_view app, std::string_view version,
                                     const RandomBytes& random) {
    return createPrivateFolder(tempRoot, std::string(app) + "-" + std::string(version) + "-updater-", random);
}

Result<void> writeNewFile(const fs::path& file, std::span<const std::uint8_t> bytes) {
    OwnedFile out = platform::createNewFile(file);
    if (!out) return fail(errnoText(errno));
    return fillNewFile(std::move(out), file, bytes);
}

Result<fs::path> extractInstaller(std::span<const std::uint8_t> archiveBytes, const fs::path& folder) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archiveBytes.data(), archiveBytes.size(), 0, &error);
    if (!source) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(message);
    }
    OwnedArchive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        return fail(message);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Every name is checked before anything is written.
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name) return fail(zip_strerror(archive.get()));
        if (!isContainedEntry(name)) return fail(std::string("archive entry leaves the folder: ") + name);
    }
    std::vector<char> buffer(64 * 1024);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const std::string name = zip_get_name(archive.get(), index, 0);
        const fs::path target = folder / fs::u8path(name);
        std::error_code ec;
        if (name.back() == '/' || name.back() == '\\') {
            fs::create_directories(target, ec);
            if (ec) return fail(ioErrorText(ec));
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(ioErrorText(ec));
        OwnedEntry entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) return fail(zip_strerror(archive.get()));
        OwnedFile out = platform::createNewFile(target);
        if (!out) return fail(errnoText(errno));
        while (true) {
            const zip_int64_t read = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (read < 0) return fail(zip_file_strerror(entry.get()));
            if (read == 0) break;
            if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(read), out.get()) !=
                static_cast<std::size_t>(read))
                return fail(errnoText(errno));
        }
        TRY(closeFile(out));
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string extension = it->path().extension().string();
        if (extension == ".exe" || extension == ".msi") return it->path();
    }
    if (ec) return fail(ioErrorText(ec));
    return fail("binary for the current target not found in the archive");
}

namespace {

// The installer file in `folder`: the package itself, or what the archive holds.
Result<fs::path> placeInstaller(std::span<const std::uint8_t> package, PackageKind kind, const fs::path& folder,
                                const WindowsInstall& install) {
    if (kind == PackageKind::Zip) return extractInstaller(package, folder);
    const std::string extension = kind == PackageKind::Msi ? "msi" : "exe";
    const fs::path installer = folder / (install.appName + "-" + install.version + "-installer." + extension);
    TRY(writeNewFile(installer, package));
    return installer;
}

// Whether the installer at `file` is the release `version` for the copy
// `running`: an executable by its version resource, a Windows Installer
// package by its ProductVersion (it names no service or key).
Result<void> checkInstallerIdentity(const fs::path& file, const ProgramIdentity& running, const std::string& version) {
    const platform::MappedFile bytes = TRY(platform::MappedFile::open(file));
    if (file.extension() == ".msi") {
        auto carried = readMsiProductVersion(bytes.span());
        if (!carried) return notTheOfferedRelease(version, carried.error());
        if (*carried != version) return notTheOfferedRelease(version, "it is the package of version " + *carried);
        return {};
    }
    auto identity = readInstallerIdentity(bytes.span());
    if (!identity) return notTheOfferedRelease(version, identity.error());
    if (auto why = installerMismatch(*identity, running, version)) return notTheOfferedRelease(version, *why);
    return {};
}

}  // namespace

Result<InstallerCommandLine> prepareWindowsInstaller(std::span<const std::uint8_t> package,
                                                     const WindowsInstall& install) {
    const PackageKind kind = TRY(recogniseInstaller(package));
    const fs::path folder =
        TRY(createUpdaterFolder(install.tempRoot, install.appName, install.version, install.random));
    auto installer = placeInstaller(package, kind, folder, install);
    if (installer && install.running)
        if (auto offered = checkInstallerIdentity(*installer, *install.running, install.version); !offered)
            installer = offered.takeError();
    if (installer && install.publisher)
        if (auto signedBy = checkInstallerPublisher(*installer, *install.publisher); !signedBy)
            installer = signedBy.takeError();
    if (!installer) {
        // Nothing half-written stays behind (a full disk, an archive refused,
        // another release).
        std::error_code ec;
        fs::remove_all(folder, ec);
        return installer.takeError();
    }
    if (installer->extension() == ".msi")
        return msiCommandLine(*installer, install.settings, install.appArgs, install.systemRoot);
    return nsisCommandLine(*installer, install.settings, install.appArgs);
}

// The installer written into a folder of its own, with its command line.
Result<InstallerCommandLine> writeWindowsInstaller(const PendingUpdate& update, const PackageFile& package,
                                                   const InstallHost& host, const fs::path& program) {
    auto& os = platform::os();
    auto publisher = TRY(publisherCheckFor(program));
    const WindowsInstall install{.tempRoot = os.tempDir(),
                                 .appName = update.appName,
                                 .version = update.version,
                                 .settings = update.install,
                                 .appArgs = host.startupArguments,
                                 .systemRoot = os.environmentVariable("SYSTEMROOT"),
                                 .random = systemRandomBytes(),
                                 .running = expectedIdentity(package.signedNextKey()),
                                 .publisher = std::move(publisher)};
    const platform::MappedFile bytes = TRY(package.map());  // (unmapped before the package is moved or removed)
    return prepareWindowsInstaller(bytes.span(), install);
}

namespace {

// The installer opened by the system's shell.
class LaunchedInstaller final : public UpdateInstaller {
public:
    explicit LaunchedInstaller(LaunchedInstallerOptions options) : options_(std::move(options)) {}

    std::string target() const override { return "windows"; }
    std::string installerKind() const override { return installerKindName(installerKindMarker()); }
    Result<void> checkInstallable() const override { return {}; }
    // The installer this system last opened.
    std::optional<fs::path> differentialBase() const override { return keptPackage(keptAt()); }
    Result<PackageKind> recognise(std::span<const std::uint8_t> package) const override {
        return recogniseInstaller(package);
    }
    // Written into a folder of its own and opened before the process ends
    // (a launch that fails leaves the records in place); the package is kept
    // for the next update before the launch.
    Result<void> install(const PendingUpdate& update, const PackageFile& package,
                         const InstallHost& host) const override {
        const fs::path program = options_.publisherOf.value_or(platform::os().runningImage());
        const InstallerCommandLine command = TRY(writeWindowsInstaller(update, package, host, program));
        std::optional<KeptPackage> kept;
        if (const auto place = keptAt()) kept.emplace(package.path(), *place);
        auto opened = options_.openInstaller ? options_.openInstaller(command.file, command.parameters)
                                             : platform::os().openFile(command.file, command.parameters);
        if (!opened) {
            if (kept) kept->notLaunched();
            return opened;
        }
        if (kept) kept->launched();
        return {};
    }

private:
    std::optional<fs::path> keptAt() const { return keptPackagePlace(options_.keepInstallerAt, "last-installer"); }

    LaunchedInstallerOptions options_;
};

}  // namespace

std::shared_ptr<const UpdateInstaller> launchedInstaller(LaunchedInstallerOptions options) {
    return std::make_shared<LaunchedInstaller>(std::move(options));
}

}  // namespace solvane
