// The Win32 operating-system backend, run under wine: random bytes, folders,
// the wide command line, new processes and their exit codes, and installers
// opened through the shell with the command lines the updater builds.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "platform/code_signing.h"
#include "platform/os.h"
#include "platform/win32/win32.backend.h"
#include "test_support.h"
#include "updater/check/update_check.h"
#include "updater/download/block_map.h"
#include "updater/download/package_file.h"
#include "updater/download/update_download.h"
#include "updater/install/installer.h"
#include "updater/install/launched_installer.h"
#include "updater/net/http_client.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

fs::path selfPath() {
    return *platform::os().currentExe();
}

// Runs this program with a raw command line (after the program name); waits
// and returns its exit code.
DWORD runSelf(const std::wstring& arguments) {
    std::wstring line = L"\"" + selfPath().wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(selfPath().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return 0xDEADBEEF;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// The arguments a `--write-args` child received, one per line in hex: their
// exact bytes, whatever they hold.
std::vector<std::string> readArgs(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) {
        std::string arg;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            arg += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        args.push_back(arg);
    }
    return args;
}

// Waits for the file a started program writes; its text as UTF-8.
std::string waitForUtf16File(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // written at once; let it close
            const auto bytes = readFile(file);
            std::u16string units(bytes.size() / 2, u'\0');
            std::memcpy(units.data(), bytes.data(), units.size() * 2);
            return platform::win32::narrow(std::wstring(units.begin(), units.end()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "(nothing written to " + file.string() + ")";
}

// What follows the program name on a recorded command line.
std::string parametersOf(const std::string& commandLine) {
    std::size_t end = commandLine[0] == '"' ? commandLine.find('"', 1) + 1 : commandLine.find(' ');
    while (end < commandLine.size() && commandLine[end] == ' ') ++end;
    return commandLine.substr(std::min(end, commandLine.size()));
}

TEST(Win32Os, RandomBytesThreadNamesFoldersAndVersion) {
    auto& os = platform::os();
    std::vector<std::uint8_t> a(64), b(64);
    os.randomBytes(a);
    os.randomBytes(b);
    EXPECT_NE(a, b);
    os.setThreadDescription("a test thread");  // absent on older systems: skipped, never fails

    for (const char* name : {"home", "data", "localData", "config", "cache", "document", "font"}) {
        auto folder = os.knownFolder(name);
        ASSERT_TRUE(folder.ok()) << name << ": " << folder.error();
        EXPECT_TRUE(folder->is_absolute()) << name;
    }
    EXPECT_EQ(os.knownFolder("nowhere").error(), "unknown path");
    EXPECT_TRUE(fs::is_directory(os.tempDir()));
    EXPECT_EQ(selfPath().extension(), ".exe");
    EXPECT_TRUE(os.platformVersion().starts_with("Windows ")) << os.platformVersion();
}

TEST(Win32Os, ContextThreadHasItsStackAndReportsBack) {
    bool ran = false;
    std::vector<char> big;
    ASSERT_TRUE(platform::os()
                    .runOnNewThread("context", 8u << 20,
                                    [&] {
                                        volatile char stack[6u << 20];  // more than the default 1 MiB
                                        stack[0] = 1;
                                        stack[sizeof stack - 1] = 1;
                                        ran = stack[0] == 1;
                                    })
                    .ok());
    EXPECT_TRUE(ran);
}

TEST(Win32Os, ArgumentsSurviveTheCommandLineBothWays) {
    TempDir temp;
    const fs::path out = temp / "args.json";
    const std::vector<std::string> args = {
        "--write-args",  out.string(), "plain",          "two words",       "",
        "quote\"inside", "C:\\dir\\",  "C:\\My Files\\", "back\\\\\"slash", "Zo\xC3\xA9 \xF0\x9F\x8E\x89",
        "tab\there"};
    ASSERT_TRUE(platform::os().startProcess(selfPath(), args).ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readArgs(out), args);

    // Text that is not valid UTF-16 (a lone surrogate) is handed on unit for
    // unit: a child given it starts a grandchild with its arguments, which
    // gets the same wide string (its exact form, not U+FFFD).
    const fs::path lone = temp / "lone.json";
    EXPECT_EQ(runSelf(L"--relay \"" + lone.wstring() + L"\" a\xD800z"), 0u);
    const auto relayDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(lone) && std::chrono::steady_clock::now() < relayDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readArgs(lone), (std::vector<std::string>{"--write-args", lone.string(), "a\xED\xA0\x80z"}));
    EXPECT_EQ(platform::win32::wide(readArgs(lone)[2]), std::wstring(L"a\xD800z"));
}

TEST(Win32Os, QuotingMatchesTheSystemsParser) {
    for (const std::string arg : {"", "a", "a b", "a\"b", "a\\b", "a\\", "a b\\", "a\\\"b", "\\\\\"", " "}) {
        const std::wstring line = L"x.exe " + platform::win32::quoteArgument(platform::win32::wide(arg));
        int count = 0;
        wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_EQ(count, 2) << arg;
        EXPECT_EQ(platform::win32::narrow(parsed[1]), arg);
        LocalFree(parsed);
    }
}

TEST(Win32Os, ExitCodesAreUnsigned32BitValues) {
    EXPECT_EQ(runSelf(L"--exit-with -1"), 4294967295u);
    EXPECT_EQ(runSelf(L"--exit-with 2147483647"), 2147483647u);
    EXPECT_EQ(runSelf(L"--exit-with 0"), 0u);
}

TEST(Win32Window, TheMissingRuntimeDialogSaysWhereToGetIt) {
    const std::string page = "https://developer.microsoft.com/en-us/microsoft-edge/webview2/";
    EXPECT_EQ(platform::win32::narrow(platform::win32::missingRuntimeContent()),
              "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from <A href=\"" +
                  page + "\">" + page +
                  "</A>\n\nYou may have it installed on another user account, but it is not available for this one.\n");
}

// The installer the updater writes, opened through the shell exactly as the
// update installation does; the test installer records its command line.
TEST(Win32Install, AnNsisInstallerIsWrittenToANewFolderAndOpenedWithItsArguments) {
    const auto recorder = readFile(SOLVANE_RECORD_ARGS_INSTALLER);
    ASSERT_GT(recorder.size(), 1000u);
    struct Case {
        WindowsInstallMode mode;
        std::vector<std::string> appArgs;
    };
    const Case cases[] = {
        {WindowsInstallMode::Passive, {}},
        {WindowsInstallMode::Quiet, {"--open", "C:\\My Files\\a.txt"}},
        {WindowsInstallMode::BasicUi, {"say\"hi", "C:\\dir\\", ""}},
    };
    for (const auto& c : cases) {
        const WindowsInstall install{.tempRoot = platform::os().tempDir(),
                                     .appName = "Solvane",
                                     .version = "1.0.24",
                                     .settings = {c.mode, {}},
                                     .appArgs = c.appArgs,
                                     .systemRoot = std::nullopt,
                                     .random = randomBytes()};
        auto command = prepareWindowsInstaller(recorder, install);
        ASSERT_TRUE(command.ok()) << command.error();
        const fs::path folder = command->file.parent_path();
        EXPECT_EQ(fs::canonical(folder.parent_path()), fs::canonical(platform::os().tempDir()));
        EXPECT_TRUE(
            std::regex_match(folder.filename().string(), std::regex("Solvane-1\\.0\\.24-updater-[A-Za-z0-9]{6}")))
            << folder;
        EXPECT_EQ(command->file.filename(), "Solvane-1.0.24-installer.exe");

        ASSERT_TRUE(platform::os().openFile(command->file, command->parameters).ok());
        EXPECT_EQ(parametersOf(waitForUtf16File(folder / "cmdline.txt")), command->parameters);
        fs::remove_all(folder);
    }
    // The NSIS rule's cases, as the installer received them.
    EXPECT_EQ(nsisCommandLine("x.exe", {}, {}).parameters, "/P /R /UPDATE /ARGS");
}

// The whole chain of an update: the updater's command line reaches the
// product's installer script, which installs for the user and starts the
// installed application with the application's arguments, exactly.
TEST(Win32Install, TheInstallerScriptStartsTheNewVersionWithTheApplicationsArguments) {
    const fs::path installed = *platform::os().knownFolder("localData") / "Programs" / "Solvane";
    const fs::path record = installed / "cmdline.txt";
    fs::remove(record);
    const std::vector<std::string> appArgs = {"--open", "C:\\My Files\\a.txt", "say\"hi", "C:\\dir\\"};
    const WindowsInstall install{.tempRoot = platform::os().tempDir(),
                                 .appName = "Solvane",
                                 .version = "1.0.24",
                                 .settings = {WindowsInstallMode::Quiet, {}},
                                 .appArgs = appArgs,
                                 .systemRoot = std::nullopt,
                                 .random = randomBytes()};
    auto command = prepareWindowsInstaller(readFile(SOLVANE_TEST_SETUP), install);
    ASSERT_TRUE(command.ok()) << command.error();
    ASSERT_TRUE(platform::os().openFile(command->file, command->parameters).ok());
    const std::string started = parametersOf(waitForUtf16File(record));
    EXPECT_EQ(started, command->parameters.substr(command->parameters.find("/ARGS ") + 6));

    // Read back as the application reads its command line: the same texts.
    const std::wstring line = L"x.exe " + platform::win32::wide(started);
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> received;
    for (int i = 1; i < count; ++i) received.push_back(platform::win32::narrow(parsed[i]));
    LocalFree(parsed);
    EXPECT_EQ(received, appArgs);
    fs::remove_all(command->file.parent_path());
}

// An update installed as the update commands install it, with the product's
// installer script: the verified package is moved into the kept place before
// the installer opens, and nothing but the hand-over (which ends the process)
// follows the launch, since the installer waits only briefly for the
// executable to be released.
TEST(Win32Install, AnUpdateKeepsItsInstallerBeforeTheLaunchAndHandsOverRightAfter) {
    const fs::path record = *platform::os().knownFolder("localData") / "Programs" / "Solvane" / "cmdline.txt";
    fs::remove(record);
    TempDir kept;
    const fs::path keptAt = kept / "updates" / "last-installer";
    const auto setup = readFile(SOLVANE_TEST_SETUP);
    auto package = PackageFile::create(platform::os().tempDir(), "Solvane", "1.0.24", systemRandomBytes());
    ASSERT_TRUE(package.ok()) << package.error();
    ASSERT_TRUE(package->append(setup).ok());
    ASSERT_TRUE(package->finish().ok());
    const fs::path downloaded = package->path(), downloadFolder = package->folder();
    PendingUpdate update;
    update.version = "1.0.24";
    update.appName = "Solvane";
    update.install = {WindowsInstallMode::Quiet, {}};

    using Clock = std::chrono::steady_clock;
    Clock::time_point launched{}, handedOver{};
    bool keptBeforeTheLaunch = false;
    fs::path installerFolder;
    const auto installer =
        launchedInstaller({.openInstaller = [&](const fs::path& file, const std::string& parameters) -> Result<void> {
                               std::error_code ec;
                               keptBeforeTheLaunch = readFile(keptAt) == setup && !fs::exists(downloaded, ec);
                               installerFolder = file.parent_path();
                               auto opened = platform::os().openFile(file, parameters);
                               launched = Clock::now();
                               return opened;
                           },
                           .keepInstallerAt = keptAt});
    const InstallHost host{.startupArguments = {"--from-the-update", "C:\\My Files\\a.txt"},
                           .handOver = [&] { handedOver = Clock::now(); }};
    auto installed = installUpdate(*installer, update, *package, host);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_TRUE(keptBeforeTheLaunch);
    EXPECT_EQ(readFile(keptAt), setup);
    EXPECT_FALSE(fs::exists(downloadFolder));
    std::printf("from the installer's launch to the hand-over: %.2f ms\n",
                std::chrono::duration<double, std::milli>(handedOver - launched).count());
    // The installer did its work: the new version started with the application's arguments.
    EXPECT_EQ(parametersOf(waitForUtf16File(record)), "--from-the-update \"C:\\My Files\\a.txt\"");
    fs::remove_all(installerFolder);
}

// A finished download of `installer`, as the update of 1.0.24 leaves it.
Result<PackageFile> downloaded(const fs::path& installer) {
    auto package = TRY(PackageFile::create(platform::os().tempDir(), "Solvane", "1.0.24", systemRandomBytes()));
    TRY(package.append(readFile(installer)));
    TRY(package.finish());
    return package;
}

PendingUpdate offered() {
    PendingUpdate update;
    update.version = "1.0.24";
    update.appName = "Solvane";
    return update;
}

// The names in the temporary folder (an installer folder left would show).
std::set<std::string> temporaryNames() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(platform::os().tempDir())) names.insert(e.path().filename().string());
    return names;
}

// Signed installers a host could serve under the offered version: an older
// release, or one for another service. The version resource is read before
// anything is kept or launched; the refusal says what came.
TEST(Win32Install, AnotherReleasesInstallerIsNeitherKeptNorLaunched) {
    struct Case {
        const char* name;
        const char* installer;
        std::string error;
    };
    const std::string refused = "the update is not the release that was offered (1.0.24): ";
    const Case cases[] = {
        {"an older release", SOLVANE_TEST_SETUP_OLDER,
         refused + "it is the installer of version 1.0.23; nothing was installed"},
        {"another service", SOLVANE_TEST_SETUP_STAGING,
         refused + "it is an installer for the service at https://staging.tavik.fr, not " +
             thisProgramsIdentity().service + "; nothing was installed"},
    };
    for (const auto& c : cases) {
        TempDir kept;
        const fs::path keptAt = kept / "updates" / "last-installer";
        auto package = downloaded(c.installer);
        ASSERT_TRUE(package.ok()) << package.error();
        const PendingUpdate update = offered();
        int opened = 0;
        const auto installer =
            launchedInstaller({.openInstaller = [&](const fs::path&, const std::string&) -> Result<void> {
                                   ++opened;
                                   return {};
                               },
                               .keepInstallerAt = keptAt});
        const auto before = temporaryNames();
        auto installed =
            installUpdate(*installer, update, *package, InstallHost{.startupArguments = {}, .handOver = [] {}});
        ASSERT_FALSE(installed.ok()) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        EXPECT_EQ(opened, 0) << c.name;
        EXPECT_FALSE(fs::exists(keptAt)) << c.name;
        EXPECT_TRUE(fs::exists(package->path())) << c.name;  // the page's package, as it was
        EXPECT_EQ(temporaryNames(), before) << c.name;       // no installer folder is left
        package->remove();
    }
}

// The test publishers' roots, trusted by this user while it lives (wine adds
// them without the question Windows asks).
class TrustedRoots {
public:
    explicit TrustedRoots(const std::vector<fs::path>& roots) {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        for (const auto& root : roots) {
            const auto der = readFile(root);
            PCCERT_CONTEXT added = nullptr;
            if (store_ &&
                CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &added))
                added_.push_back(added);
        }
    }
    ~TrustedRoots() {
        for (PCCERT_CONTEXT certificate : added_) CertDeleteCertificateFromStore(certificate);  // (frees it)
        if (store_) CertCloseStore(store_, 0);
    }
    std::size_t count() const { return added_.size(); }

private:
    HCERTSTORE store_ = nullptr;
    std::vector<PCCERT_CONTEXT> added_;
};

// A signed program launches only the installers of its own publisher, as
// the system verifies them: signed by its certificate or a renewal of it;
// another publisher, the same name under another root, a file changed after
// signing and an unsigned installer are refused before anything is kept or
// launched. The files come from tests/windows/signed_fixture.py. (Wine's
// WinVerifyTrust checks the file against its signature and names the
// signer, but it neither requires a trusted root nor refuses a certificate
// that has expired without a timestamp: those two refusals, which Windows
// makes, are not shown here; the release check refuses both.)
TEST(Win32Install, ASignedProgramLaunchesOnlyItsPublishersInstallers) {
    const char* fixture = std::getenv("SOLVANE_SIGNED_FIXTURE");
    if (!fixture) GTEST_SKIP() << "no signed files (CTest makes them)";
    const fs::path folder = *pathFromText(fixture);
    const TrustedRoots roots({folder / "solvane-test-root.der", folder / "other-root.der"});
    ASSERT_EQ(roots.count(), 2u);
    const fs::path program = folder / "program-ours.exe";
    const auto ours = platform::readCodeSigner(program);
    ASSERT_TRUE(ours.ok() && *ours) << (ours.ok() ? "unsigned" : ours.error());
    EXPECT_EQ((*ours)->subject, "CN=Solvane Test Publisher, O=tavik");
    EXPECT_EQ((*ours)->issuer, "CN=Solvane Test Root");
    const auto unsignedProgram = platform::readCodeSigner(SOLVANE_TEST_SETUP);
    ASSERT_TRUE(unsignedProgram.ok()) << unsignedProgram.error();
    EXPECT_FALSE(*unsignedProgram);

    const std::string refused = "the new installer is not signed by this program's publisher: ";
    const std::string theirs = "this program by CN=Solvane Test Publisher, O=tavik (issued by CN=Solvane Test Root)";
    struct Case {
        const char* name;
        fs::path installer;
        std::string error;  // empty: launched
    };
    const Case cases[] = {
        {"signed by the publisher", folder / "setup-ours.exe", ""},
        {"signed by its renewed certificate", folder / "setup-renewed.exe", ""},
        {"another publisher", folder / "setup-theirs.exe",
         refused + "it is signed by CN=Someone Else, O=tavik (issued by CN=Other Root), " + theirs +
             "; nothing was installed"},
        {"the publisher's name under another root", folder / "setup-impostor.exe",
         refused + "it is signed by CN=Solvane Test Publisher, O=tavik (issued by CN=Other Root), " + theirs +
             "; nothing was installed"},
        {"changed after it was signed", folder / "setup-changed.exe",
         refused + "its signature is not valid: it was changed after it was signed; nothing was installed"},
        {"unsigned", SOLVANE_TEST_SETUP, refused + "it carries no Authenticode signature; nothing was installed"},
    };
    for (const auto& c : cases) {
        TempDir kept;
        const fs::path keptAt = kept / "updates" / "last-installer";
        auto package = downloaded(c.installer);
        ASSERT_TRUE(package.ok()) << package.error();
        const PendingUpdate update = offered();
        std::vector<fs::path> opened;
        const auto installer =
            launchedInstaller({.openInstaller = [&](const fs::path& file, const std::string&) -> Result<void> {
                                   opened.push_back(file);
                                   return {};
                               },
                               .keepInstallerAt = keptAt,
                               .publisherOf = program});
        const auto before = temporaryNames();
        bool handedOver = false;
        auto installed = installUpdate(*installer, update, *package,
                                       InstallHost{.startupArguments = {}, .handOver = [&] { handedOver = true; }});
        if (c.error.empty()) {
            EXPECT_TRUE(installed.ok()) << c.name << ": " << installed.error();
            EXPECT_EQ(opened.size(), 1u) << c.name;
            EXPECT_TRUE(handedOver) << c.name;
            EXPECT_TRUE(fs::exists(keptAt)) << c.name;
            for (const auto& file : opened) fs::remove_all(file.parent_path());
            continue;
        }
        ASSERT_FALSE(installed.ok()) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        EXPECT_TRUE(opened.empty()) << c.name;
        EXPECT_FALSE(handedOver) << c.name;
        EXPECT_FALSE(fs::exists(keptAt)) << c.name;
        EXPECT_EQ(temporaryNames(), before) << c.name;  // no installer folder is left
        package->remove();
    }
}

// (Also with the temporary folder under a user name in other scripts: the
// package's path reaches msiexec as it is.)
TEST(Win32Install, AnMsiPackageIsHandedToMsiexecUnderTheSystemRoot) {
    // A system root of our own whose msiexec records what reaches it.
    TempDir root;
    fs::create_directories(root / "System32");
    fs::copy_file(SOLVANE_RECORD_ARGS_INSTALLER, root / "System32" / "msiexec.exe");
    const std::vector<std::uint8_t> msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0, 0, 0};
    TempDir users;
    const fs::path jose = users.path() / *pathFromText(
                                             "Jos\xC3\xA9 \xE7\xAC\xAC"
                                             "1\xE8\xA9\xB1");
    fs::create_directories(jose);
    for (const fs::path& tempRoot : {platform::os().tempDir(), jose}) {
        const WindowsInstall install{.tempRoot = tempRoot,
                                     .appName = "Solvane",
                                     .version = "1.0.24",
                                     .settings = {WindowsInstallMode::Passive, {}},
                                     .appArgs = {"--open", "C:\\My Files\\a.txt"},
                                     .systemRoot = pathText(root.path()),
                                     .random = randomBytes()};
        auto command = prepareWindowsInstaller(msi, install);
        ASSERT_TRUE(command.ok()) << command.error();
        EXPECT_EQ(command->file, root / "System32" / "msiexec.exe");
        fs::remove(root / "System32" / "cmdline.txt");
        ASSERT_TRUE(platform::os().openFile(command->file, command->parameters).ok());
        const std::string received = parametersOf(waitForUtf16File(root / "System32" / "cmdline.txt"));
        EXPECT_EQ(received, command->parameters);
        EXPECT_TRUE(received.starts_with("/i \"" + pathText(tempRoot))) << received;
        EXPECT_NE(received.find("LAUNCHAPPARGS=\"--open \"\"C:\\My Files\\a.txt\"\"\""), std::string::npos) << received;
        const fs::path placed = *pathFromText(command->parameters.substr(4, command->parameters.find('"', 4) - 4));
        EXPECT_TRUE(fs::is_regular_file(placed)) << received;
        fs::remove_all(placed.parent_path());
    }
}

TEST(Win32Install, AFileThatCannotBeOpenedIsAnError) {
    auto r = platform::os().openFile(platform::os().tempDir() / "no-such-installer.exe", "/P");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("cannot open ")) << r.error();
}

// The updater's HTTP client (libcurl with the system's TLS) and its
// verification, against the loopback servers of tests/windows/http_fixture.py.
TEST(Win32Http, TheUpdatersTransfersAndVerificationOverTheSystemsTls) {
    const char* fixtureFile = std::getenv("SOLVANE_HTTP_FIXTURE");
    if (!fixtureFile) GTEST_SKIP() << "no loopback servers (CTest starts them)";
    std::ifstream in(fixtureFile);
    const Json fixture = Json::parse(in);
    const std::string ca = fixture["ca"];
    // The test certificate names localhost and 127.0.0.1; the system's name
    // check matches host names.
    const auto url = [&](const char* server, const std::string& path) {
        return std::string(std::string(server) == "http" ? "http" : "https") +
               "://localhost:" + std::to_string(fixture[server].get<int>()) + "/" + path;
    };
    const auto get = [&](const std::string& address, std::optional<std::chrono::milliseconds> timeout = {}) {
        HttpGetOptions options;
        options.url = address;
        options.caFile = ca;
        options.timeout = timeout;
        std::size_t received = 0;
        auto head = httpGet(
            options, [](const HttpHead&) { return true; },
            [&](std::span<const std::uint8_t> chunk) { received += chunk.size(); });
        return std::make_pair(std::move(head), received);
    };

    auto [plain, plainBytes] = get(url("http", "package.exe"));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plainBytes, 200000u);

    auto [secure, secureBytes] = get(url("https", "package.exe"));
    ASSERT_TRUE(secure.ok()) << secure.error();
    EXPECT_EQ(secureBytes, 200000u);

    auto [missing, missingBytes] = get(url("https", "nothing.exe"));
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->reason, "Not Found");

    auto [untrusted, untrustedBytes] = get(url("selfsigned", "package.exe"));
    EXPECT_FALSE(untrusted.ok());

    auto [slow, slowBytes] = get(url("https", "sleep/3000/package.exe"), std::chrono::milliseconds(500));
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

    // The download with its events and the signature check.
    UpdaterSettings settings;
    settings.pubkey = fixture["pubkey"];
    const DownloadContext context{.settings = &settings, .caFile = ca};
    PendingUpdate update;
    update.downloadUrl = *Url::parse(url("https", "package.exe"));
    update.signature = fixture["signature"];
    std::vector<std::string> events;
    auto package = downloadAndVerify(context, update, {}, [&](const Json& e) { events.push_back(e["event"]); });
    ASSERT_TRUE(package.ok()) << package.error();
    EXPECT_EQ(package->size(), 200000u);
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events.back(), "Finished");

    update.downloadUrl = *Url::parse(url("https", "cut/package.exe"));
    EXPECT_FALSE(downloadAndVerify(context, update, {}, [](const Json&) {}).ok());
}

// The user's Internet settings for the test, as the system's dialog writes
// them (the connection's settings that WinHTTP reads, and the older values
// beside them), put back as they were at the end.
class InternetSettings {
public:
    InternetSettings() {
        for (const auto& v : kValues) {
            HKEY key = nullptr;
            RegCreateKeyExW(HKEY_CURRENT_USER, v.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
            DWORD type = 0, size = 0;
            Kept kept{key, v.name, 0, {}, false};
            if (RegQueryValueExW(key, v.name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
                kept.value.resize(size);
                RegQueryValueExW(key, v.name, nullptr, &type, kept.value.data(), &size);
                kept.type = type;
                kept.had = true;
            }
            kept_.push_back(std::move(kept));
        }
    }
    ~InternetSettings() {
        for (const auto& k : kept_) {
            RegDeleteValueW(k.key, k.name);
            if (k.had) RegSetValueExW(k.key, k.name, 0, k.type, k.value.data(), static_cast<DWORD>(k.value.size()));
            RegCloseKey(k.key);
        }
        forgetSystemProxies();
    }
    // A fixed proxy for every scheme, and its bypass list.
    void proxy(const std::string& server, const std::string& bypass) {
        std::vector<BYTE> blob;
        const auto dword = [&](DWORD d) {
            for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(d >> (8 * i)));
        };
        const auto text = [&](const std::string& t) {
            dword(static_cast<DWORD>(t.size()));
            blob.insert(blob.end(), t.begin(), t.end());
        };
        dword(0x46);  // the settings' format
        dword(1);     // their version
        dword(0x3);   // direct, and through the proxy
        text(server);
        text(bypass);
        text("");  // no proxy script
        blob.resize(blob.size() + 32);
        set(0, REG_BINARY, blob);
        const DWORD on = 1;
        set(1, REG_DWORD, {reinterpret_cast<const BYTE*>(&on), reinterpret_cast<const BYTE*>(&on) + sizeof on});
        set(2, REG_SZ, wideValue(server));
        set(3, REG_SZ, wideValue(bypass));
        forgetSystemProxies();
    }

private:
    static constexpr const wchar_t* kInternet = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr const wchar_t* kConnections =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    struct Value {
        const wchar_t* key;
        const wchar_t* name;
    };
    static constexpr Value kValues[] = {{kConnections, L"DefaultConnectionSettings"},
                                        {kInternet, L"ProxyEnable"},
                                        {kInternet, L"ProxyServer"},
                                        {kInternet, L"ProxyOverride"}};
    struct Kept {
        HKEY key;
        const wchar_t* name;
        DWORD type;
        std::vector<BYTE> value;
        bool had;
    };
    static std::vector<BYTE> wideValue(const std::string& text) {
        const std::wstring w = platform::win32::wide(text);
        const auto* bytes = reinterpret_cast<const BYTE*>(w.c_str());
        return {bytes, bytes + (w.size() + 1) * sizeof(wchar_t)};
    }
    void set(std::size_t i, DWORD type, const std::vector<BYTE>& value) {
        RegSetValueExW(kept_[i].key, kept_[i].name, 0, type, value.data(), static_cast<DWORD>(value.size()));
    }
    std::vector<Kept> kept_;
};

// Without a page's proxy the updater goes where the web view goes: the proxy
// of the user's Internet settings (a real forwarding proxy on loopback), not
// for a host of the bypass list; a page's proxy still wins.
TEST(Win32Http, UpdateRequestsGoThroughTheUsersProxyUnlessThePageGivesOne) {
    const char* fixtureFile = std::getenv("SOLVANE_HTTP_FIXTURE");
    if (!fixtureFile) GTEST_SKIP() << "no loopback servers (CTest starts them)";
    std::ifstream in(fixtureFile);
    const Json fixture = Json::parse(in);
    const std::string proxyLog = fixture["proxy"]["log"];
    const auto proxied = [&] { return proxiedRequests(proxyLog); };
    const std::string https = "https://localhost:" + std::to_string(fixture["https"].get<int>());
    const std::string http = "http://localhost:" + std::to_string(fixture["http"].get<int>());
    const std::string tunnel = "CONNECT localhost:" + std::to_string(fixture["https"].get<int>()) + " HTTP/1.1";
    const std::string server = "127.0.0.1:" + std::to_string(fixture["proxy"]["port"].get<int>());
    InternetSettings settings;
    settings.proxy(server, "*.corp.example;<local>");
    EXPECT_FALSE(platform::os().proxyFor("https://updates.corp.example/latest.json"));
    EXPECT_FALSE(platform::os().proxyFor(https + "/latest.json"));  // "localhost" has no dot
    settings.proxy(server, "*.corp.example");
    const auto found = platform::os().proxyFor(https + "/latest.json");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url, "http://" + server);
    EXPECT_TRUE(found->userLogin);

    const std::size_t before = proxied().size();
    UpdaterSettings updater;
    updater.pubkey = fixture["pubkey"];
    const DownloadContext context{.settings = &updater, .caFile = fixture["ca"].get<std::string>()};
    PendingUpdate update;
    update.downloadUrl = *Url::parse(https + "/package.exe");
    update.signature = fixture["signature"];
    auto package = downloadAndVerify(context, update, {}, [](const Json&) {});
    ASSERT_TRUE(package.ok()) << package.error();
    EXPECT_EQ(package->size(), 200000u);
    HttpGetOptions get;
    get.url = http + "/package.exe";
    auto plain = httpGet(
        get, [](const HttpHead&) { return true; }, [](std::span<const std::uint8_t>) {});
    ASSERT_TRUE(plain.ok()) << plain.error();
    auto lines = proxied();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, (std::vector<std::string>{tunnel, "GET " + http + "/package.exe HTTP/1.1"}));

    // The page's proxy (the update server answers as one) wins.
    get.proxy = "http://127.0.0.1:" + std::to_string(fixture["http"].get<int>());
    auto viaPage = httpGet(
        get, [](const HttpHead&) { return true; }, [](std::span<const std::uint8_t>) {});
    ASSERT_TRUE(viaPage.ok()) << viaPage.error();
    EXPECT_EQ(proxied().size(), before + 2);
}

// The Windows build's updater against real web servers (nginx as it comes,
// with max_ranges 1, answering 501 to several ranges, lighttpd, and nginx
// with max_ranges 1 over HTTPS and HTTP/2, started by the fixture on this
// machine): each builds the release from the older file's blocks, in one
// request for several ranges or one range at a time. (The Windows build's
// libcurl has no HTTP/2: with the system's TLS, this version offers it only
// when built by Microsoft's compiler, and never under wine.)
TEST(Win32Http, PackagesAreBuiltFromBlocksFromRealWebServers) {
    const char* fixtureFile = std::getenv("SOLVANE_HTTP_FIXTURE");
    if (!fixtureFile) GTEST_SKIP() << "no loopback servers (CTest starts them)";
    std::ifstream in(fixtureFile);
    const Json fixture = Json::parse(in);
    const fs::path folder = fixture["hostsFolder"].get<std::string>();
    const auto release = readFile(folder / "release.exe");
    ASSERT_EQ(release.size(), 600000u);
    writeFile(folder / "release.exe.blockmap", encodeBlockMap(cutIntoBlocks(release)));

    UpdaterSettings settings;
    settings.pubkey = fixture["pubkey"];
    const TempDir downloads;
    std::vector<std::string> notes;
    const DownloadContext context{.settings = &settings,
                                  .caFile = fixture["ca"].get<std::string>(),
                                  .downloadRoot = downloads.path(),
                                  .differentialBase = [&] { return std::optional(folder / "older"); },
                                  .note = [&](const std::string& line) { notes.push_back(line); }};
    const std::map<std::string, std::string> how = {
        {"nginx", "(requests: 1 of several ranges)"},
        {"nginx, max_ranges 1", "(requests: 1 of several ranges, 8 of one (status 200))"},
        {"nginx, 501 to several ranges", "(requests: 1 of several ranges, 8 of one (status 501))"},
        {"lighttpd", "(requests: 1 of several ranges)"},  // (it sends 10 at a time: 8 are asked)
        {"nginx, max_ranges 1, HTTPS", "(requests: 1 of several ranges, 8 of one (status 200))"},
    };
    ASSERT_EQ(fixture["hosts"].size(), how.size());
    for (const auto& host : fixture["hosts"]) {
        const std::string name = host["name"];
        SCOPED_TRACE(name);
        notes.clear();
        PendingUpdate update;
        // (The test certificate names localhost and 127.0.0.1; the system's name check matches host names.)
        const bool tls = host["tls"];
        update.downloadUrl = *Url::parse((tls ? "https://localhost:" : "http://127.0.0.1:") +
                                         std::to_string(host["port"].get<int>()) + "/downloads/release.exe");
        update.signature = fixture["hostsSignature"];
        std::vector<std::string> events;
        auto package = downloadAndVerify(context, update, {}, [&](const Json& e) { events.push_back(e["event"]); });
        ASSERT_TRUE(package.ok()) << package.error();
        EXPECT_EQ(readFile(package->path()), release);
        EXPECT_EQ(events.front(), "Started");
        EXPECT_EQ(events.back(), "Finished");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("600000 bytes built from blocks: "), std::string::npos) << notes[0];
        EXPECT_NE(notes[0].find(how.at(name)), std::string::npos) << notes[0];
        if (!tls) continue;
        // The log: status|body bytes|Range|If-Range|path|protocol|connection.
        std::set<std::string> several, reused;  // protocols; connections after the first range
        std::size_t singles = 0;
        std::ifstream log(host["log"].get<std::string>());
        for (std::string line; std::getline(log, line);) {
            const auto f = fields(line, '|');
            if (f.size() != 7 || f[4] != "/downloads/release.exe" || f[2] == "-") continue;
            if (f[2].find(',') != std::string::npos) {
                several.insert(f[5]);
            } else if (singles++ > 0) {  // (the first alone, after a whole file)
                EXPECT_EQ(f[5], "HTTP/1.1") << line;
                reused.insert(f[6]);
            }
        }
        EXPECT_EQ(several, std::set<std::string>{"HTTP/1.1"});
        EXPECT_EQ(singles, 8u);
        EXPECT_LE(reused.size(), 4u);  // a few connections, each reused
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::setProcessArguments(argc, argv);
    const auto args = platform::os().args();
    // Child modes of the tests above.
    if (!args.empty() && args[0] == "--write-args" && args.size() >= 2) {
        std::ofstream out(fs::path(platform::win32::wide(args[1])));
        for (const auto& arg : args) {
            for (unsigned char c : arg) out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
            out << "\n";
        }
        return 0;
    }
    if (!args.empty() && args[0] == "--relay") {  // hands its arguments on, as a restart does
        std::vector<std::string> handed = args;
        handed[0] = "--write-args";
        return platform::os().startProcess(selfPath(), handed).ok() ? 0 : 1;
    }
    if (args.size() == 2 && args[0] == "--exit-with") std::exit(std::stoi(args[1]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
