// Installation: package kinds, the installer command lines and their
// escaping, the temporary folder, archives, what a Linux package must be,
// and the download folders a killed run leaves.
#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <set>

#include "platform/os.h"
#include "test_support.h"
#include "updater/download/package_file.h"
#include "updater/download/update_download.h"
#include "updater/install/elf_program.h"
#include "updater/install/handed_package.h"
#include "updater/install/installer_publisher.h"
#include "updater/install/launched_installer.h"
#include "updater/install/package_kind.h"
#include "updater/install/payload_identity.h"
#include "updater/install/replaced_executable.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

// A ZIP archive holding the given files, made with libzip.
std::vector<std::uint8_t> zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
    // The archive is built in a growing memory buffer, so no file is needed. The error object only
    // serves the calls that create and open the buffer, and it is released at the end.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to the buffer. This extra reference keeps the
    // buffer alive, so that the finished bytes can be read afterwards.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : files) {
        // The final 0 tells libzip not to free the data. It is not copied either, but read when
        // the archive is closed, so the strings in `files` must live until then, as they do here.
        zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    // The archive is written into the buffer only now; before this call there is nothing to
    // measure or read.
    zip_close(archive);
    zip_source_open(buffer);
    // The buffer has no direct question for its size here, so the position at its end serves as
    // one. It must be set back to the start before reading.
    zip_source_seek(buffer, 0, SEEK_END);
    const auto size = static_cast<std::size_t>(zip_source_tell(buffer));
    zip_source_seek(buffer, 0, SEEK_SET);
    std::vector<std::uint8_t> out(size);
    zip_source_read(buffer, out.data(), size);
    zip_source_close(buffer);
    // This drops the reference taken by zip_source_keep, the last one left, and with it the
    // buffer.
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

}  // namespace

TEST(Install, PackageKinds) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        const UpdateInstaller* installer;
        std::optional<PackageKind> kind;  // none: "invalid updater binary format"
    };
    const std::vector<std::uint8_t> msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0};
    // These three own the installers and the cases hold plain pointers to them, so they have to
    // stay alive until the loop is done.
    const auto launched = launchedInstaller(), replaced = replacedExecutable(), handed = handedPackage();
    const UpdateInstaller* windows = launched.get();
    const UpdateInstaller* linux = replaced.get();
    const UpdateInstaller* deb = handed.get();
    // Recognition belongs to the installer, not to the bytes: the same ELF start is an Executable
    // for the Linux one and invalid for the two others. A .deb needs the 8 bytes of the ar
    // signature and the whole 16-byte name field. "debian-binary" alone fills 13 of those, which
    // makes 21 bytes instead of 24, and is refused. The signature must also stand at the very
    // start, so the MZ in "PKMZ" does not count.
    const std::vector<Case> cases = {
        {"an NSIS installer", bytesOf("MZ\x90"), windows, PackageKind::Nsis},
        {"the MZ signature alone", bytesOf("MZ"), windows, PackageKind::Nsis},
        {"an MSI package", msi, windows, PackageKind::Msi},
        {"a ZIP archive", zipOf({{"a.txt", "x"}}), windows, PackageKind::Zip},
        {"an empty ZIP archive", bytesOf("PK\x05\x06 rest"), windows, PackageKind::Zip},
        {"a spanned ZIP archive", bytesOf("PK00PK\x03\x04"), windows, PackageKind::Zip},
        {"PK without a ZIP signature", bytesOf("PKMZ and more"), windows, std::nullopt},  // PK without a ZIP signature
        {"one byte of MZ", bytesOf("M"), windows, std::nullopt},
        {"nothing", {}, windows, std::nullopt},
        {"a ZIP signature cut short", bytesOf("PK\x03"), windows, std::nullopt},  // too short for the ZIP test, not MZ
        {"an ELF program for the Windows installer",
         bytesOf("\x7F"
                 "ELF\x02\x01"),
         windows, std::nullopt},
        {"an ELF program for the Linux one",
         bytesOf("\x7F"
                 "ELF\x02\x01"),
         linux, PackageKind::Executable},
        {"an installer for the Linux one", bytesOf("MZ\x90"), linux, std::nullopt},
        {"a .deb package", bytesOf("!<arch>\ndebian-binary   1700000000"), deb, PackageKind::Deb},
        {"a .deb package with GNU ar's name form", bytesOf("!<arch>\ndebian-binary/  1700000000"), deb,
         PackageKind::Deb},  // GNU ar's name form
        {"an ar archive that is not a package", bytesOf("!<arch>\ncontrol.tar.xz  1700000000"), deb,
         std::nullopt},  // an ar archive, not a package
        {"a first member named otherwise", bytesOf("!<arch>\ndebian-binaryX  1700000000"), deb, std::nullopt},
        {"a .deb cut inside the name field", bytesOf("!<arch>\ndebian-binary"), deb,
         std::nullopt},  // cut inside the name field
        {"an ELF program for the .deb one",
         bytesOf("\x7F"
                 "ELF\x02\x01"),
         deb, std::nullopt},
        {"a .deb package for the Linux one", bytesOf("!<arch>\ndebian-binary   1700000000"), linux, std::nullopt},
        {"an ELF signature cut short",
         bytesOf("\x7F"
                 "EL"),
         linux, std::nullopt},
    };
    for (const auto& c : cases) {
        auto kind = c.installer->recognise(c.bytes);
        if (c.kind) {
            // The kind may be read only from a successful result, so the test stops here if there
            // is none.
            ASSERT_TRUE(kind.ok()) << c.name << ": " << kind.error();
            EXPECT_EQ(*kind, *c.kind) << c.name;
        } else {
            ASSERT_FALSE(kind.ok()) << c.name;
            EXPECT_EQ(kind.error(), "invalid updater binary format") << c.name;
        }
    }
}

// The whole parameter text is compared, because both the order of the parts and the escaping
// matter to the program that reads it back.
TEST(Install, NsisCommandLines) {
    struct Case {
        // The mode chooses the leading switches: /P /R for Passive, /S /R for Quiet and none for
        // BasicUi.
        WindowsInstallMode mode;
        std::vector<std::string> appArgs;
        // These are the installer's own switches. They are appended as given, after the arguments
        // meant for the restarted app.
        std::vector<std::string> installerArgs;
        std::string parameters;
    };
    using M = WindowsInstallMode;
    // An app argument is quoted when it is empty or holds a space or a slash; a quote mark alone
    // does not lead to quoting, it only gets a backslash. Backslashes count only in front of a
    // quote mark. In the case a\"b one backslash stands before the quote, so 2 * 1 + 1 = 3 are
    // written. A backslash at the end is doubled only if a closing quote follows it.
    const std::vector<Case> cases = {
        {M::Passive, {}, {}, "/P /R /UPDATE /ARGS"},
        {M::Quiet, {}, {}, "/S /R /UPDATE /ARGS"},
        {M::BasicUi, {}, {}, "/UPDATE /ARGS"},
        {M::Passive, {"--open", "C:\\My Files\\a.txt"}, {}, "/P /R /UPDATE /ARGS --open \"C:\\My Files\\a.txt\""},
        {M::Passive, {"C:\\My Files\\"}, {}, "/P /R /UPDATE /ARGS \"C:\\My Files\\\\\""},  // trailing backslash doubled
        {M::Passive, {"C:\\dir\\"}, {}, "/P /R /UPDATE /ARGS C:\\dir\\"},                  // not quoted: kept as it is
        {M::Passive, {"a/b"}, {}, "/P /R /UPDATE /ARGS \"a/b\""},
        {M::Passive, {"--name=John Smith"}, {}, "/P /R /UPDATE /ARGS \"--name=John Smith\""},
        {M::Passive, {""}, {}, "/P /R /UPDATE /ARGS \"\""},
        {M::Passive, {"say\"hi"}, {}, "/P /R /UPDATE /ARGS say\\\"hi"},
        {M::Passive, {"a\\\"b"}, {}, "/P /R /UPDATE /ARGS a\\\\\\\"b"},  // n backslashes before a quote: 2n+1
        {M::Passive, {"x"}, {"/D=C:\\x", "/NCRC"}, "/P /R /UPDATE /ARGS x /D=C:\\x /NCRC"},
    };
    for (const auto& c : cases) {
        const auto line = nsisCommandLine("C:\\t\\Solvane-1.0.24-installer.exe", {c.mode, c.installerArgs}, c.appArgs);
        EXPECT_EQ(line.file, fs::path("C:\\t\\Solvane-1.0.24-installer.exe"));
        EXPECT_EQ(line.parameters, c.parameters);
    }
}

// msiexec gets the app's arguments inside one property, so they are escaped twice: once for the
// app's command line and once for the property's value. That makes the rules differ from those for
// NSIS.
TEST(Install, MsiCommandLines) {
    struct Case {
        WindowsInstallMode mode;
        std::vector<std::string> appArgs;
        std::string parameters;
    };
    using M = WindowsInstallMode;
    const std::string package = "/i \"C:\\Temp\\my dir\\a.msi\"";
    // Inside LAUNCHAPPARGS each quote mark is doubled. The argument say"hi first becomes
    // "say""hi", then ""say""""hi"", and with the property's own quotes it has three marks, four
    // and three. An empty argument gives six marks, while no argument at all gives two, so the app
    // can tell them apart. For --name=John Smith only the part after the equals sign is quoted,
    // where the NSIS line quotes the whole argument.
    const std::vector<Case> cases = {
        {M::Passive, {}, package + " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
        {M::Quiet, {}, package + " /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
        {M::BasicUi, {}, package + " /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
        {M::Passive,
         {"--open", "C:\\My Files\\a.txt"},
         package + " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--open \"\"C:\\My Files\\a.txt\"\"\""},
        {M::Passive,
         {"--name=John Smith"},
         package + " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--name=\"\"John Smith\"\"\""},
        {M::Passive, {""}, package + " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\"\"\"\""},
        {M::Passive,
         {"say\"hi"},
         package + " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\"say\"\"\"\"hi\"\"\""},
    };
    for (const auto& c : cases) {
        const auto line = msiCommandLine("C:\\Temp\\my dir\\a.msi", {c.mode, {}}, c.appArgs, "C:\\Windows");
        // On Linux a backslash is an ordinary character in a path, so this comparison also shows
        // that the path is joined with backslashes and not with the separator of the system that
        // runs the test.
        EXPECT_EQ(line.file, fs::path("C:\\Windows\\System32\\msiexec.exe"));
        EXPECT_EQ(line.parameters, c.parameters);
    }
    // Without a known Windows folder only the bare program name is used.
    EXPECT_EQ(msiCommandLine("a.msi", {}, {}, std::nullopt).file, fs::path("msiexec.exe"));
    // The installer's own switches go between the fixed ones and the properties, not to the end as
    // they do for NSIS.
    EXPECT_EQ(msiCommandLine("a.msi", {M::Passive, {"/L*V", "x.log"}}, {}, std::nullopt).parameters,
              "/i \"a.msi\" /passive /promptrestart /L*V x.log AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
}

TEST(Install, TemporaryFolderIsNewAndOnlyOurs) {
    TempDir temp;
    auto folder = createUpdaterFolder(temp.path(), "Solvane", "1.0.24", countingRandom());
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string name = folder->filename().string();
    // Six drawn characters follow the fixed prefix. The length is checked first, because the
    // prefix test and the substring below rely on it.
    ASSERT_EQ(name.size(), std::string("Solvane-1.0.24-updater-").size() + 6);
    EXPECT_TRUE(name.starts_with("Solvane-1.0.24-updater-"));
    // The cast is needed because std::isalnum is undefined for a negative char, which a byte above
    // 127 would be where char is signed.
    for (char c : name.substr(name.size() - 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
#ifndef _WIN32
    // (Windows: the folder inherits the access list of the user's own
    // temporary folder.)
    EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
#endif

    // A source that always draws the same name: the first call takes it, the
    // second tries 65,536 times and gives up.
    const RandomBytes same = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); };
    // The folder made here stays in place, so the only name this source can lead to is taken when
    // the second call starts.
    ASSERT_TRUE(createUpdaterFolder(temp.path(), "Solvane", "1.0.24", same).ok());
    auto exhausted = createUpdaterFolder(temp.path(), "Solvane", "1.0.24", same);
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error(), "too many temporary files exist");
}

// Each kind of package goes through the whole preparation: it is recognised, written or unpacked
// into a new folder, and turned into the command to run.
TEST(Install, WindowsPackagesArePlacedAndTheirCommandLineBuilt) {
    TempDir temp;
    // Neither a running identity nor a publisher check is given, so packages of a few bytes
    // without stamps or signature get through. The tests that follow cover those two checks.
    const auto prepare = [&](const std::vector<std::uint8_t>& package) {
        return prepareWindowsInstaller(package, WindowsInstall{.tempRoot = temp.path(),
                                                               .appName = "Solvane",
                                                               .version = "1.0.24",
                                                               .settings = {},
                                                               .appArgs = {},
                                                               .systemRoot = "C:\\Windows",
                                                               .random = countingRandom()});
    };
    const auto installer = bytesOf("MZ installer");
    auto nsis = prepare(installer);
    ASSERT_TRUE(nsis.ok()) << nsis.error();
    // The file name is made from the app name and the version, not from anything the package says
    // about itself.
    EXPECT_EQ(nsis->file.filename(), "Solvane-1.0.24-installer.exe");
    EXPECT_TRUE(nsis->file.parent_path().filename().string().starts_with("Solvane-1.0.24-updater-"));
    EXPECT_EQ(readFile(nsis->file), installer);
    // Empty settings mean the Passive mode, hence /P /R.
    EXPECT_EQ(nsis->parameters, "/P /R /UPDATE /ARGS");

    // The text file comes first in the archive, so the installer has to be looked for and is not
    // simply the first entry. As it is an .msi, the command runs msiexec and the unpacked file
    // moves into the parameters.
    auto zipped = prepare(zipOf({{"notes.txt", "read me"}, {"Solvane.msi", "msi"}}));
    ASSERT_TRUE(zipped.ok()) << zipped.error();
    EXPECT_EQ(zipped->file, fs::path("C:\\Windows\\System32\\msiexec.exe"));
    // Only part of the text is compared, since the path in front of it contains the drawn folder
    // name.
    EXPECT_NE(zipped->parameters.find("Solvane.msi\" /passive /promptrestart"), std::string::npos)
        << zipped->parameters;

    auto textOnly = prepare(zipOf({{"notes.txt", "read me"}}));
    ASSERT_FALSE(textOnly.ok());
    EXPECT_EQ(textOnly.error(), "binary for the current target not found in the archive");

    // The archive reader's own text, passed through.
    auto notZip = prepare(bytesOf("PK\x03\x04 but not an archive"));
    // The four signature bytes are enough for the package to be taken as a ZIP, so the refusal
    // comes only when the archive is opened.
    ASSERT_FALSE(notZip.ok());
    EXPECT_EQ(notZip.error(), "Not a zip archive");
}

// An installer's own identity (its version resource), against the copy that
// runs and the release it was offered as: only the offered release for this
// copy is written and launched, bare or in a ZIP; anything else leaves nothing.
TEST(Install, OnlyTheOfferedInstallerForThisCopyIsLaunched) {
    TempDir temp;
    // The fixed identity makes the expected texts independent of this build. The version is older
    // than the one offered, while the service and the key have to be repeated by an installer that
    // is accepted.
    const ProgramIdentity running{"1.0.23", "https://solvane.tavik.fr", "KEY", "NSS"};
    const auto installer = [](const std::string& version, const std::string& service = "https://solvane.tavik.fr",
                              const std::string& key = "KEY") {
        // The version strings are simply appended to a short text that begins with MZ. There are
        // no real program tables, and the accepted case shows that the identity is found without
        // them.
        auto bytes = bytesOf("MZ an installer");
        const auto strings = versionStrings({{"ProductName", "Solvane"},
                                             {"ProductVersion", version},
                                             {"SolvaneService", service},
                                             {"SolvanePubkey", key}});
        bytes.insert(bytes.end(), strings.begin(), strings.end());
        return bytes;
    };
    const auto asZip = [](const std::vector<std::uint8_t>& bytes) {
        // Building the string from iterators keeps the NUL bytes of the version strings, where a C
        // string would stop at the first.
        return zipOf({{"Solvane-setup.exe", std::string(bytes.begin(), bytes.end())}});
    };
    const std::string refused = "the update is not the release that was offered (1.0.24): ";
    struct Case {
        std::string name;
        std::vector<std::uint8_t> package;
        std::string error;  // empty: launched
    };
    // The version must equal the one offered: 99.0.0 is refused just like 1.0.23, although it is
    // newer. The ZIP cases show that the installer inside is judged, with the same text as a bare
    // one.
    const std::vector<Case> cases = {
        {"the release offered", installer("1.0.24"), ""},
        {"the release offered in a ZIP", asZip(installer("1.0.24")), ""},
        {"an older installer under the offered version", installer("1.0.23"),
         refused + "it is the installer of version 1.0.23; nothing was installed"},
        {"a newer one under it", installer("99.0.0"),
         refused + "it is the installer of version 99.0.0; nothing was "
                   "installed"},
        {"an older one in a ZIP", asZip(installer("1.0.23")),
         refused + "it is the installer of version 1.0.23; nothing was installed"},
        {"an installer for another service", installer("1.0.24", "https://staging.tavik.fr"),
         refused + "it is an installer for the service at https://staging.tavik.fr, not https://solvane.tavik.fr; "
                   "nothing was installed"},
        {"an installer of a build that trusts another key", installer("1.0.24", "https://solvane.tavik.fr", "OTHER"),
         refused + "it installs a build that trusts another update key than this copy; nothing was installed"},
        {"an installer of something else", bytesOf("MZ another program"),
         refused + "it carries no ProductVersion, SolvaneService or SolvanePubkey in its version resource: it is not "
                   "an installer of this client; nothing was installed"},
    };
    for (const auto& c : cases) {
        // The case's name becomes a folder name, so it has to be unique and valid as one. An own
        // root lets the check at the end see only what this case wrote.
        const fs::path root = temp / c.name;
        fs::create_directories(root);
        // Giving `running` is what turns the identity check on; without it the last package, which
        // has no version strings, would be accepted.
        auto command = prepareWindowsInstaller(c.package, WindowsInstall{.tempRoot = root,
                                                                         .appName = "Solvane",
                                                                         .version = "1.0.24",
                                                                         .settings = {},
                                                                         .appArgs = {},
                                                                         .systemRoot = "C:\\Windows",
                                                                         .random = countingRandom(),
                                                                         .running = running});
        if (c.error.empty()) {
            EXPECT_TRUE(command.ok()) << c.name << ": " << command.error();
        } else {
            ASSERT_FALSE(command.ok()) << c.name;
            EXPECT_EQ(command.error(), c.error) << c.name;
            // The folder made for the update has to be gone too, not just the installer in it.
            EXPECT_EQ(entries(root), std::vector<std::string>{}) << c.name;  // nothing written is left
        }
    }
}

// A signed program's rule for the installer's signer, on the signers the
// system would name (the real signatures: win32_test.cpp, under wine): the
// same subject and issuer pass, a renewed certificate too unless the build
// asks for the very certificate; a refusal says what signed it and leaves
// nothing behind.
TEST(Install, OnlyAnInstallerOfThisProgramsPublisherIsLaunched) {
    // The encoded names are made from the same texts as the readable ones, so two signers match in
    // one form exactly when they match in the other. The certificate is any text, as nothing here
    // parses it.
    const auto signer = [](std::string subject, std::string issuer, std::string certificate) {
        return platform::CodeSigner{.subject = subject,
                                    .issuer = issuer,
                                    .subjectName = bytesOf(subject),
                                    .issuerName = bytesOf(issuer),
                                    .certificate = bytesOf(certificate)};
    };
    const auto ours = signer("CN=Solvane, O=tavik", "CN=Code CA", "certificate of 2026");
    // Only the certificate differs from ours, which is what a renewal looks like: same subject,
    // same issuer.
    const auto renewed = signer("CN=Solvane, O=tavik", "CN=Code CA", "certificate of 2027");
    using Verdict = Result<std::optional<platform::CodeSigner>>;
    const std::string refused = "the new installer is not signed by this program's publisher: ";
    const std::string nothing = "; nothing was installed";
    const std::string usBy = ", this program by CN=Solvane, O=tavik (issued by CN=Code CA)";
    struct Case {
        std::string name;
        PublisherMatch match;
        // The verdict has three outcomes: a signer, an empty value for a file without a signature,
        // and an error for a signature the system does not accept. Each of the last two gets its
        // own refusal.
        Verdict verdict;
        std::string error;  // empty: launched
    };
    // The renewed certificate passes by subject and issuer but not by thumbprint. That refusal
    // quotes both thumbprints, because the names are equal and would explain nothing. Subject and
    // issuer must both match: our own subject under another issuer is refused.
    const std::vector<Case> cases = {
        {"the same certificate", PublisherMatch::SubjectAndIssuer, std::optional(ours), ""},
        {"a renewed certificate", PublisherMatch::SubjectAndIssuer, std::optional(renewed), ""},
        {"the same certificate, by thumbprint", PublisherMatch::Thumbprint, std::optional(ours), ""},
        {"a renewed certificate, by thumbprint", PublisherMatch::Thumbprint, std::optional(renewed),
         refused + "it is signed by the certificate " + thumbprintOf(renewed) +
             " of CN=Solvane, O=tavik, this "
             "program by " +
             thumbprintOf(ours) + nothing},
        {"another subject", PublisherMatch::SubjectAndIssuer,
         std::optional(signer("CN=Someone Else, O=tavik", "CN=Code CA", "x")),
         refused + "it is signed by CN=Someone Else, O=tavik (issued by CN=Code CA)" + usBy + nothing},
        {"our name from another authority", PublisherMatch::SubjectAndIssuer,
         std::optional(signer("CN=Solvane, O=tavik", "CN=Other CA", "x")),
         refused + "it is signed by CN=Solvane, O=tavik (issued by CN=Other CA)" + usBy + nothing},
        {"unsigned", PublisherMatch::SubjectAndIssuer, std::optional<platform::CodeSigner>(),
         refused + "it carries no Authenticode signature" + nothing},
        {"a signature the system refuses", PublisherMatch::SubjectAndIssuer,
         Verdict(fail("it was changed after it was signed")),
         refused + "its signature is not valid: it was changed after it was signed" + nothing},
    };
    TempDir temp;
    const auto setup = bytesOf("MZ an installer");
    for (const auto& c : cases) {
        const fs::path root = temp / c.name;
        fs::create_directories(root);
        // The list records which file was given to the check, and how often.
        std::vector<fs::path> judged;
        const PublisherCheck check{.running = ours, .match = c.match, .verify = [&](const fs::path& file) {
                                       judged.push_back(file);
                                       return c.verdict;
                                   }};
        auto command = prepareWindowsInstaller(setup, WindowsInstall{.tempRoot = root,
                                                                     .appName = "Solvane",
                                                                     .version = "1.0.24",
                                                                     .settings = {},
                                                                     .appArgs = {},
                                                                     .systemRoot = "C:\\Windows",
                                                                     .random = countingRandom(),
                                                                     .publisher = check});
        // The signature is asked for once in each case, the refused ones included. The test must
        // stop here otherwise, as the next lines read the first entry.
        ASSERT_EQ(judged.size(), 1u) << c.name;
        // Two levels up from the file lies the root, with the new update folder in between. The
        // installer is therefore already on disk when it is judged.
        EXPECT_EQ(judged[0].parent_path().parent_path(), root) << c.name;  // the installer as written
        if (c.error.empty()) {
            ASSERT_TRUE(command.ok()) << c.name << ": " << command.error();
            // The file to be launched is the very one that was judged, not a second copy written
            // after the check.
            EXPECT_EQ(command->file, judged[0]) << c.name;
        } else {
            ASSERT_FALSE(command.ok()) << c.name;
            EXPECT_EQ(command.error(), c.error) << c.name;
            // The installer had been written before the verdict, so a refusal has to remove it
            // together with its folder.
            EXPECT_EQ(entries(root), std::vector<std::string>{}) << c.name;
        }
    }
}

TEST(Install, ArchiveEntriesThatLeaveTheFolderAreRefused) {
    // The names cover the ways out of a folder: a parent step, one hidden behind a subfolder
    // (a/../../evil.exe goes down once and up twice), an absolute path, a drive letter and a
    // backslash as separator.
    for (const std::string evil : {"../evil.exe", "a/../../evil.exe", "/tmp/evil.exe", "C:/evil.exe", "..\\evil.exe"}) {
        TempDir temp;
        // The target lies one level below the temporary folder, so an entry that climbs one step
        // would land where the listing below can see it.
        const fs::path folder = temp / "inside";
        fs::create_directories(folder);
        // A harmless setup.exe comes first, and still the whole archive is refused: one bad entry
        // is enough, wherever it stands.
        auto extracted = extractInstaller(zipOf({{"setup.exe", "MZ"}, {evil, "MZ evil"}}), folder);
        ASSERT_FALSE(extracted.ok()) << evil;
        EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"inside"}) << evil;  // nothing written at all
        // The absolute entry would land outside the temporary folder, where the listing cannot see
        // it, so its target is checked by itself.
        EXPECT_FALSE(fs::exists("/tmp/evil.exe"));
    }
}

TEST(Install, ACopyFromASystemPackageLeavesTheUpdateToThePackageManager) {
    for (const std::string kind : {"deb", "rpm"}) {
        auto r = checkSelfReplaceable(kind);
        // Both kinds share one sentence, and the kind is put in as the file extension.
        ASSERT_FALSE(r.ok()) << kind;
        EXPECT_EQ(r.error(), "cannot install the update: this copy was installed from a ." + kind +
                                 " package, which the system's package manager updates: install the new version's "
                                 "package with it");
    }
    // Only the two system package formats are refused; the other kinds tried here, the empty one
    // among them, may replace themselves.
    for (const std::string kind : {"", "nsis", "appimage"}) EXPECT_TRUE(checkSelfReplaceable(kind).ok()) << kind;
}

TEST(Install, WriteNewFileNeverReplacesAFile) {
    TempDir temp;
    writeFile(temp / "taken.exe", std::string("old"));
    auto r = writeNewFile(temp / "taken.exe", bytesOf("new"));
    ASSERT_FALSE(r.ok());
    // 17 is EEXIST on Linux. The number is looked for because the system's wording can change with
    // the language.
    EXPECT_NE(r.error().find("os error 17"), std::string::npos) << r.error();
    // The old content shows that the file was not emptied before the write was refused.
    EXPECT_EQ(text(readFile(temp / "taken.exe")), "old");

    // A name outside the ANSI code page is written as it is.
    const fs::path unicode = temp.path() / fs::path(u8"Zo\u00e9-\u65e5\u672c-installer.exe");
    ASSERT_TRUE(writeNewFile(unicode, bytesOf("MZ")).ok());
    EXPECT_EQ(text(readFile(unicode)), "MZ");
}

namespace {

// A small, whole ELF program: the 64-byte header and one program header
// loading the first 120 bytes; `edit` changes it.
std::vector<std::uint8_t> elfProgram(const std::function<void(std::vector<std::uint8_t>&)>& edit = {}) {
    // 120 bytes are exactly the 64-byte header and one 56-byte program header. The vector starts
    // out as zeros, so only the fields that matter are set below.
    std::vector<std::uint8_t> bytes(120, 0);
    // A value is written with its lowest byte first, as the header declares: put(16, 3, 2) stores
    // 3 and then 0. Fields of 2, 4 and 8 bytes can share the one helper.
    const auto put = [&](std::size_t at, std::uint64_t value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    bytes[0] = 0x7F, bytes[1] = 'E', bytes[2] = 'L', bytes[3] = 'F';
    bytes[4] = 2, bytes[5] = 1, bytes[6] = 1;  // 64-bit, little-endian, version 1
    put(16, 3, 2);                             // position-independent executable
    put(18, 62, 2);                            // x86-64
    put(32, 64, 8);                            // program headers at 64
    put(54, 56, 2);                            // of 56 bytes
    put(56, 1, 2);                             // one
    put(64, 1, 4);                             // PT_LOAD
    put(64 + 8, 0, 8);                         // from byte 0
    put(64 + 32, 120, 8);                      // 120 bytes
    // The edit comes last, so it can break any finished field or shorten the file. A caller that
    // passes none gets the valid program.
    if (edit) edit(bytes);
    return bytes;
}

}  // namespace

TEST(Install, OnlyAWholeProgramForThisMachineIsInstalled) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string why;  // empty: accepted
    };
    // Each broken case changes one thing in the valid program. A one-byte edit is enough, as the
    // upper bytes of these fields are zero. Cut to 100 bytes, the file ends inside its program
    // headers, which reach 64 + 56 = 120. With a segment size of 200, the segment would end at 0 +
    // 200, past the 120 bytes there are.
    const std::vector<Case> cases = {
        {"whole", elfProgram(), ""},
        {"fixed address", elfProgram([](auto& b) { b[16] = 2; }), ""},
        {"not ELF", bytesOf("MZ windows"), "it is not an ELF file"},
        {"header cut", elfProgram([](auto& b) { b.resize(40); }), "its header is cut short"},
        {"32-bit", elfProgram([](auto& b) { b[4] = 1; }), "it is a 32-bit program"},
        {"big-endian", elfProgram([](auto& b) { b[5] = 2; }), "it is a big-endian program"},
        {"relocatable", elfProgram([](auto& b) { b[16] = 1; }), "it is not an executable (ELF type 1)"},
        {"ARM64", elfProgram([](auto& b) { b[18] = 183; }), "it is built for ARM64, not x86-64"},
        {"no program headers", elfProgram([](auto& b) { b[56] = 0; }), "it has no program headers"},
        {"program headers cut", elfProgram([](auto& b) { b.resize(100); }),
         "it is cut short (its program headers end past its 100 bytes)"},
        {"segment cut", elfProgram([](auto& b) { b[64 + 32] = 200; }),
         "it is cut short (a segment ends at byte 200 of 120)"},
    };
    for (const auto& c : cases) {
        // The machine is passed in and not detected, so the cases give the same result on every
        // computer.
        auto r = checkElfProgram(c.bytes, ElfMachine::X86_64);
        if (c.why.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), "the update is not a program for this machine: " + c.why) << c.name;
        }
    }
    // The same valid x86-64 program is refused when ARM64 is wanted, so the answer follows the
    // argument.
    EXPECT_FALSE(checkElfProgram(elfProgram(), ElfMachine::Aarch64).ok());
}

#ifndef _WIN32
// A small tmpfs, unmounted again at the end; not every machine lets a test mount one.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // Mounting normally takes root rights. Where it fails the test is skipped and not failed,
        // and the skip also ends this method at once.
        if (runCommand("mount -t tmpfs -o size=64k tmpfs " + temp_.path().string()).status != 0)
            GTEST_SKIP() << "no permission to mount a tmpfs here";
        // This is set only after the mount has worked. TearDown runs after a skip as well and must
        // not unmount something that was never mounted.
        mounted_ = true;
        // The file is written after the mount, since the mount would otherwise hide it. It stands
        // for an installed program that a failed update must not touch.
        writeFile(temp_ / "solvane", std::string("\x7F"
                                                 "ELF installed"));
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the folder is an ordinary one again
        // when temp_ goes away.
        if (mounted_) runCommand("umount " + temp_.path().string());
    }
    TempDir temp_;
    bool mounted_ = false;
};

TEST_F(FullDisk, InstallationsThatDoNotFitFailAndLeaveNothing) {
    // 256 KiB cannot fit on a file system of 64 KiB. The MZ at the start gets the package
    // recognised as an installer, so the failure comes from the writing.
    std::vector<std::uint8_t> big(256 * 1024, 0x90);
    big[0] = 'M';
    big[1] = 'Z';
    // No identity or publisher check is asked for, so neither can refuse the package before the
    // disk is full.
    const WindowsInstall install{.tempRoot = temp_.path(),
                                 .appName = "Solvane",
                                 .version = "1.0.24",
                                 .settings = {},
                                 .appArgs = {},
                                 .systemRoot = std::nullopt,
                                 .random = countingRandom()};
    auto prepared = prepareWindowsInstaller(big, install);
    ASSERT_FALSE(prepared.ok());
    // 28 is ENOSPC on Linux, no space left on the device.
    EXPECT_NE(prepared.error().find("os error 28"), std::string::npos) << prepared.error();
    EXPECT_EQ(entries(temp_.path()), std::vector<std::string>{"solvane"});  // no folder, no part of a file
}

#endif

// A package's own identity, read from its bytes, against the copy that runs
// and the release it was offered as.
TEST(Install, OnlyTheOfferedReleaseForThisCopyIsTaken) {
    // A program's bytes: the reader's own key texts first (a program that
    // reads stamps holds them, with nothing after them), then the stamps.
    const std::string marker(installerKindMarker().substr(0, installerKindMarker().size() - 3));
    // All four stamps are parameters, so each case spells out the complete identity it stands for.
    const auto program = [&](const std::string& version, const std::string& service, const std::string& key,
                             const std::string& kind) {
        std::string bytes = std::string(
                                "\x7F"
                                "ELF") +
                            '\0' + "solvane-version:" + '\0' + "solvane-pubkey:" + '\0';
        bytes += "solvane-version:" + version + '\0' + "solvane-service:" + service + '\0';
        // The kind follows its marker directly and is ended by a NUL, like the values of the other
        // stamps.
        bytes += "solvane-pubkey:" + key + '\0' + marker + kind + '\0';
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    const ProgramIdentity running{"1.0.23", "https://solvane.tavik.fr", "KEY", "BIN"};
    const std::string refused = "the update is not the release that was offered (1.0.24): ";
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string error;  // empty: taken
    };
    // The offer asks for one exact version, so the newer build is refused like the older one. The
    // last case has the right version, service and key and fails on its kind alone: a program
    // built for the .deb must not replace a plain copy.
    const std::vector<Case> cases = {
        {"the release offered", program("1.0.24", "https://solvane.tavik.fr", "KEY", "BIN"), ""},
        {"an older build under the offered version", program("1.0.23", "https://solvane.tavik.fr", "KEY", "BIN"),
         refused + "it is version 1.0.23; nothing was installed"},
        {"a newer build under it", program("99.0.0", "https://solvane.tavik.fr", "KEY", "BIN"),
         refused + "it is version 99.0.0; nothing was installed"},
        {"a build for another service", program("1.0.24", "https://staging.tavik.fr", "KEY", "BIN"),
         refused + "it is a build for the service at https://staging.tavik.fr, not https://solvane.tavik.fr; "
                   "nothing was installed"},
        {"a build that trusts another key", program("1.0.24", "https://solvane.tavik.fr", "OTHER", "BIN"),
         refused + "it trusts another update key than this copy; nothing was installed"},
        {"the .deb's program into a plain copy", program("1.0.24", "https://solvane.tavik.fr", "KEY", "DEB"),
         refused + "it is the program of another kind of copy (DEB, this copy is BIN); nothing was installed"},
    };
    for (const auto& c : cases) {
        auto identity = readProgramIdentity(c.bytes);
        // Reading and judging are separate steps. Every program here carries complete stamps, so
        // reading must succeed even for those that the check then refuses.
        ASSERT_TRUE(identity.ok()) << c.name << ": " << identity.error();
        auto checked = checkProgramIdentity(*identity, running, "1.0.24");
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.ok()) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
        }
    }
    // A program that is no build of this client carries no stamps.
    const std::string plain =
        "\x7F"
        "ELF and nothing of ours";
    // The reader gives only the bare reason; the sentence about the release offered is not part of
    // its error.
    EXPECT_EQ(readProgramIdentity({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}).error(),
              "it carries no version, service, key or kind stamp: it is not a build of this client");
    // This very program reads as itself.
    const auto self = readFile(*platform::os().currentExe());
    // This is the hardest input for the reader: a real program that holds its own stamps next to
    // the key texts of the reader and of this test.
    auto own = readProgramIdentity(self);
    ASSERT_TRUE(own.ok()) << own.error();
    // The fields are compared one by one, so a failure names the stamp that was read wrongly.
    EXPECT_EQ(own->version, thisProgramsIdentity().version);
    EXPECT_EQ(own->service, thisProgramsIdentity().service);
    EXPECT_EQ(own->pubkey, thisProgramsIdentity().pubkey);
    EXPECT_EQ(own->kindMarker, thisProgramsIdentity().kindMarker);
}
