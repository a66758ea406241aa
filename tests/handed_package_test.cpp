// A copy installed from the .deb: the opener it hands the new package to,
// found before anything is downloaded, and the package kept where the
// opener can read it once this copy has ended.
#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"
#include "updater/download/package_file.h"
#include "updater/install/debian_package.h"
#include "updater/install/handed_package.h"
#include "updater/install/package_kind.h"
#include "updater/install/payload_identity.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

// gio's answer when a program opens .deb packages.
const std::string debDefault =
    "Default application for \u201capplication/vnd.debian.binary-package\u201d: installer.desktop\n";

// A program's stamps as a build writes them (the reader's own key texts
// first, with nothing after them, then the stamps and the kind marker).
std::string stampedProgram(const ProgramIdentity& identity) {
    // The marker ends in a three-letter kind such as DEB or BIN, so dropping three characters
    // leaves the bare prefix, and the identity's own kind is put back behind it below. A kind of
    // another length would need another cut here.
    const std::string marker(installerKindMarker().substr(0, installerKindMarker().size() - 3));
    // Each NUL is added as a char, because a NUL inside a literal would end the text at that
    // point. "\x7F" stands apart from "ELF" because a hex escape takes every hex digit that
    // follows and would swallow the E. The first version key has no value, so a reader that
    // stopped at the first match would get an empty version.
    return std::string("\x7F") + "ELF" + '\0' + "solvane-version:" + '\0' + "solvane-version:" + identity.version +
           '\0' + "solvane-service:" + identity.service + '\0' + "solvane-pubkey:" + identity.pubkey + '\0' + marker +
           identity.kindMarker + '\0';
}

// The defaults describe the package that is accepted. A case overrides one field with a designated
// initializer, so a refusal can be put down to that field alone.
struct DebFields {
    std::string package = "solvane", version = "1.0.24", architecture = std::string(thisDebArchitecture());
};

// A .deb made by dpkg-deb (compressed with `compression`: gzip, xz, zstd or
// none) whose usr/bin/solvane holds `program`; its bytes.
std::string makeDeb(const fs::path& folder, const DebFields& fields, const std::string& program,
                    const std::string& compression = "xz", const std::string& programPath = "usr/bin/solvane") {
    // The counter gives each call its own tree and output file, deb-root-1 and deb-root-1.deb for
    // the first. Several packages can then be built in one folder without files of an earlier one
    // slipping into the next.
    static int made = 0;
    const fs::path root = folder / ("deb-root-" + std::to_string(++made)), out = root.string() + ".deb";
    writeFile(root / programPath, program);
    // The version in the control file is independent of the version stamped into the program, so a
    // test can make the two disagree.
    writeFile(root / "DEBIAN" / "control", "Package: " + fields.package + "\nVersion: " + fields.version +
                                               "\nArchitecture: " + fields.architecture +
                                               "\nMaintainer: tavik <desktop@tavik.fr>\nDescription: test\n");
    // --root-owner-group records root as the owner of the files, so the build needs no root
    // rights. The -Z choice also decides the name of the data member, for example data.tar.xz.
    const auto built = runCommand("dpkg-deb --build --root-owner-group -Z" + compression + " '" + root.string() +
                                  "' '" + out.string() + "'");
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a string. The tool's output is shown on failure, for instance when it does not know
    // the compression asked for.
    EXPECT_EQ(built.status, 0) << built.output;
    return text(readFile(out));
}

// The .deb of the release 1.0.24 for this very copy.
std::string offeredDeb(const fs::path& folder, const std::string& compression = "xz") {
    // Service and key come from the running test program, because the installer under test
    // compares the package with this very copy. Version and kind are set by hand, and the version
    // has to stay equal to the default in DebFields, since the control file and the program's
    // stamp are both checked.
    ProgramIdentity identity = thisProgramsIdentity();
    identity.version = "1.0.24";
    identity.kindMarker = "DEB";
    return makeDeb(folder, {}, stampedProgram(identity), compression);
}

// Only the version is filled in, the part of the offer that these tests compare the package with.
// Everything else keeps its default.
PendingUpdate offered(const std::string& version) {
    PendingUpdate update;
    update.version = version;
    return update;
}

// The script is never run, as the tests replace the function that starts programs. Only its
// presence and its permission bits count: 0700 when executable, 0600 when not.
void makeProgram(const fs::path& file, bool executable) {
    fs::create_directories(file.parent_path());
    writeFile(file, std::string("#!/bin/sh\n"));
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// This goes through the same steps as a real download, create, append and finish, with all the
// bytes in one piece. The caller receives the PackageFile itself, moved out of the result, and
// install can then take the file from it or leave it there.
PackageFile downloaded(const fs::path& tempRoot, const std::string& bytes) {
    auto package = PackageFile::create(tempRoot, "Solvane", "1.0.24", randomBytes());
    EXPECT_TRUE(package.ok()) << package.error();
    EXPECT_TRUE(package->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok());
    EXPECT_TRUE(package->finish().ok());
    return std::move(*package);
}

}  // namespace

// The search path is handed over as a string, so the outcome does not depend on the PATH or the
// desktop tools of the machine that runs the test.
TEST(HandedPackage, TheOpenerIsTheDesktopsOwnFoundOnThePath) {
    TempDir temp;
    makeProgram(temp / "both" / "xdg-open", true);
    makeProgram(temp / "both" / "gio", true);
    makeProgram(temp / "gio-only" / "gio", true);
    makeProgram(temp / "not-executable" / "xdg-open", false);
    // A folder normally carries execute bits too, so a search that looked at the permissions alone
    // would take this one for a program.
    fs::create_directories(temp / "not-a-file" / "xdg-open");
    const std::string both = (temp / "both").string(), gioOnly = (temp / "gio-only").string();
    struct Case {
        std::string path;
        std::optional<PackageOpener> opener;
    };
    // The name counts before the position: with gio-only ahead of both, the xdg-open of the second
    // folder still wins over the gio of the first. gio is taken only when no entry holds a usable
    // xdg-open, and it needs the extra argument "open", while xdg-open takes just the package.
    // Entries that are empty, or whose candidate is a folder or not executable, are skipped
    // without ending the search.
    const std::vector<Case> cases = {
        {both, PackageOpener{temp / "both" / "xdg-open", {}}},
        {gioOnly + ":" + both, PackageOpener{temp / "both" / "xdg-open", {}}},  // xdg-open wherever it is
        {gioOnly, PackageOpener{temp / "gio-only" / "gio", {"open"}}},
        {(temp / "not-executable").string() + ":" + (temp / "not-a-file").string() + "::" + gioOnly,
         PackageOpener{temp / "gio-only" / "gio", {"open"}}},
        {(temp / "not-executable").string(), std::nullopt},
        {"", std::nullopt},
        {"relative:.", std::nullopt},  // (a relative entry names no fixed program)
    };
    for (const auto& c : cases) {
        const auto found = findPackageOpener(c.path);
        // This has to hold before the fields are compared: it guarantees that the expected opener
        // exists whenever one was found.
        ASSERT_EQ(found.has_value(), c.opener.has_value()) << c.path;
        if (!found) continue;
        EXPECT_EQ(found->program, c.opener->program) << c.path;
        EXPECT_EQ(found->arguments, c.opener->arguments) << c.path;
    }
}

TEST(HandedPackage, WithoutAnOpenerNothingIsDownloadedOrInstalled) {
    TempDir temp;
    int started = 0;
    const auto installer = handedPackage({.run = [&](const fs::path&, const std::vector<std::string>&,
                                                     auto) -> Result<platform::OsServices::ProgramRun> {
                                              ++started;
                                              return platform::OsServices::ProgramRun{0, ""};
                                          },
                                          .searchPath = (temp / "empty").string(),
                                          .keepPackageAt = temp / "kept" / "last-package.deb"});
    EXPECT_EQ(installer->target(), "linux");
    EXPECT_EQ(installer->installerKind(), "deb");
    const auto installable = installer->checkInstallable();
    ASSERT_FALSE(installable.ok());
    EXPECT_EQ(installable.error(),
              "cannot install the update: this copy was installed from a .deb package, and no program to open the "
              "new version's package with (xdg-open or gio) was found; nothing was downloaded: install xdg-utils or "
              "libglib2.0-bin, or install the new version with `sudo apt install ./<package>.deb` once it is "
              "downloaded from the service");
    // The package is the right release for this copy, so its content gives no reason to refuse it.
    // install is called although checkInstallable has failed, to show that it looks for the opener
    // itself and does not rely on the earlier call.
    PackageFile package = downloaded(temp.path(), offeredDeb(temp.path()));
    EXPECT_FALSE(installer->install(offered("1.0.24"), package, InstallHost{}).ok());
    EXPECT_EQ(started, 0);
    // A refused package stays where it was downloaded, still owned by the caller.
    EXPECT_TRUE(fs::exists(package.path()));
}

// One installer goes through a refusal, a successful hand-over and a failed start, in that order.
// The last step depends on the one before: it checks that the package kept by the hand-over
// survives the failure.
TEST(HandedPackage, ThePackageIsKeptThenHandedToTheOpener) {
    TempDir temp;
    makeProgram(temp / "bin" / "gio", true);
    // Neither data nor updates exists yet, so keeping the package includes creating its folders.
    const fs::path kept = temp / "data" / "updates" / "last-package.deb";
    std::vector<std::pair<fs::path, std::vector<std::string>>> commands;
    bool startFails = false;
    const auto installer =
        handedPackage({.run = [&](const fs::path& program, const std::vector<std::string>& args,
                                  auto) -> Result<platform::OsServices::ProgramRun> {
                           // The question about the default program is answered but not recorded,
                           // which leaves only real openings in the list.
                           if (args[0] == "mime") return platform::OsServices::ProgramRun{0, debDefault};
                           commands.emplace_back(program, args);
                           if (startFails) return fail("No such file");
                           // No status means that the program was still running when the call
                           // returned. This counts as a successful hand-over, because an installer
                           // window may stay open for as long as the user likes.
                           return platform::OsServices::ProgramRun{std::nullopt, ""};  // the installer's window is open
                       },
                       .searchPath = (temp / "bin").string(),
                       .keepPackageAt = kept});
    ASSERT_TRUE(installer->checkInstallable().ok());
    EXPECT_EQ(installer->differentialBase(), std::nullopt);  // nothing handed over yet

    // Not a Debian package: refused before anything is started or moved.
    PackageFile program = downloaded(temp.path(),
                                     "\x7F"
                                     "ELF rest of a program");
    auto refused = installer->install(offered("1.0.24"), program, InstallHost{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "invalid updater binary format");
    EXPECT_TRUE(commands.empty());

    // Handed over: kept first (the download's folder goes with this process),
    // then opened with the exact command line.
    const std::string deb = offeredDeb(temp.path());
    PackageFile first = downloaded(temp.path(), deb);
    ASSERT_TRUE(installer->install(offered("1.0.24"), first, InstallHost{}).ok());
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, temp / "bin" / "gio");
    // The opener gets the kept path and not the download's, since it may read the file long after
    // this process has removed its temporary folder.
    EXPECT_EQ(commands[0].second, (std::vector<std::string>{"open", kept.string()}));
    EXPECT_EQ(text(readFile(kept)), deb);
    // The package has left the download folder, so the only file install leaves behind is the kept
    // one.
    EXPECT_FALSE(fs::exists(first.path()));
    // The same object answered nothing before the hand-over, so the answer follows the kept file
    // and is not fixed when the installer is made.
    EXPECT_EQ(installer->differentialBase(), kept);

    // An opener that cannot start: the package is the page's again and the
    // one handed over before stays kept.
    startFails = true;
    // gzip gives other bytes than the xz package kept before, though both hold the same release.
    // Without that difference the checks below could not tell which of the two files lies where.
    const std::string secondDeb = offeredDeb(temp.path(), "gzip");
    PackageFile second = downloaded(temp.path(), secondDeb);
    auto failed = installer->install(offered("1.0.24"), second, InstallHost{});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "cannot install the update: " + (temp / "bin" / "gio").string() + " could not be started: No such file");
    // The path is asked for after the failure and still leads to the whole package, so the caller
    // can try again without another download.
    EXPECT_EQ(text(readFile(second.path())), secondDeb);
    EXPECT_EQ(text(readFile(kept)), deb);
    // The listing also shows that undoing the hand-over leaves no set-aside or half-moved file
    // beside the kept one.
    EXPECT_EQ(entries(kept.parent_path()), std::vector<std::string>{"last-package.deb"});
}

// A package's identity, read from its archives as dpkg-deb makes them,
// against the copy that runs and the release it was offered as: only the
// offered release of this package, for this copy, is handed to the system.
TEST(HandedPackage, OnlyTheOfferedReleaseOfThisPackageIsHandedOver) {
    TempDir temp;
    // A fixed identity keeps the expected texts independent of how the test program was built. Its
    // version is the one the older packages carry, while its service, key and kind are what an
    // accepted package must repeat.
    const ProgramIdentity running{"1.0.23", "https://solvane.tavik.fr", "KEY", "DEB"};
    // The defaults match the running copy, so a case names only the stamp it changes, plus those
    // that stand before it.
    const auto program = [&](std::string version, std::string service = "https://solvane.tavik.fr",
                             std::string key = "KEY", std::string kind = "DEB") {
        return stampedProgram({std::move(version), std::move(service), std::move(key), std::move(kind)});
    };
    const std::string refused = "the update is not the release that was offered (1.0.24): ";
    struct Case {
        std::string name;
        std::string deb;
        std::string error;  // empty: taken
    };
    // This one is kept in a variable because the cut and the damaged packages below are made from
    // its bytes.
    const std::string good = makeDeb(temp.path(), {}, program("1.0.24"), "xz");
    // The control file is judged before the program: when both say 1.0.23 the error names the
    // package's version, and when only the program does it names usr/bin/solvane. A control file
    // that says 1.0.24 therefore does not cover for an older program. In the package cut short,
    // the missing 100 bytes come off data.tar.xz, the last member.
    const std::vector<Case> cases = {
        {"the release offered (xz)", good, ""},
        {"the release offered (gzip)", makeDeb(temp.path(), {}, program("1.0.24"), "gzip"), ""},
        {"the release offered (zstd)", makeDeb(temp.path(), {}, program("1.0.24"), "zstd"), ""},
        {"the release offered (stored)", makeDeb(temp.path(), {}, program("1.0.24"), "none"), ""},
        {"another package", makeDeb(temp.path(), {.package = "evil-tool"}, program("1.0.24")),
         refused + "it is the package evil-tool, not solvane; nothing was installed"},
        {"another architecture", makeDeb(temp.path(), {.architecture = "i386"}, program("1.0.24")),
         refused + "it is a package for i386, not " + std::string(thisDebArchitecture()) + "; nothing was installed"},
        {"an older package under the offered version", makeDeb(temp.path(), {.version = "1.0.23"}, program("1.0.23")),
         refused + "it is the package of version 1.0.23; nothing was installed"},
        {"a package whose program is older", makeDeb(temp.path(), {}, program("1.0.23")),
         refused + "its usr/bin/solvane: it is version 1.0.23; nothing was installed"},
        {"a package for another service", makeDeb(temp.path(), {}, program("1.0.24", "https://staging.tavik.fr")),
         refused + "its usr/bin/solvane: it is a build for the service at https://staging.tavik.fr, not "
                   "https://solvane.tavik.fr; nothing was installed"},
        {"a package that trusts another key", makeDeb(temp.path(), {}, program("1.0.24", running.service, "OTHER")),
         refused + "its usr/bin/solvane: it trusts another update key than this copy; nothing was installed"},
        {"a package whose program kept the plain copy's marker",
         makeDeb(temp.path(), {}, program("1.0.24", running.service, "KEY", "BIN")),
         refused + "its usr/bin/solvane: it is the program of another kind of copy (BIN, this copy is DEB); "
                   "nothing was installed"},
        {"a package without the program", makeDeb(temp.path(), {}, program("1.0.24"), "xz", "usr/local/bin/solvane"),
         refused + "it holds no usr/bin/solvane; nothing was installed"},
        {"a package whose program is not this client", makeDeb(temp.path(), {}, "#!/bin/sh\necho hello\n"),
         refused + "its usr/bin/solvane: it carries no version, service, key or kind stamp: it is not a build of "
                   "this client; nothing was installed"},
        {"a package cut short", good.substr(0, good.size() - 100),
         refused + "it is not a whole Debian package (its member data.tar.xz is cut short); nothing was installed"},
        {"a package whose data is damaged",
         [&] {
             std::string damaged = good;
             // The name found here opens the member's 60-byte ar header, so the content begins at
             // data + 60. The loop overwrites the bytes 20 to 59 of that content, past the 12-byte
             // xz stream header. Header and length stay as they were, so the package still counts
             // as whole and only unpacking can notice the damage.
             const auto data = damaged.find("data.tar.xz");
             for (std::size_t i = data + 80; i < data + 120; ++i) damaged[i] = '\x55';
             return damaged;
         }(),
         refused + "its data.tar.xz is damaged; nothing was installed"},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.deb.data()), c.deb.size());
        auto identity = readDebIdentity(bytes);
        // A package that cannot be read has no identity to check. Its reading error is wrapped
        // into the same sentence as a mismatch, so each case states one expected text whichever
        // step refuses.
        Result<void> checked = identity ? checkDebIdentity(*identity, running, "1.0.24")
                                        : Result<void>(notTheOfferedRelease("1.0.24", identity.error()));
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.ok()) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
        }
    }
}

// The installer itself refuses another release before it keeps or opens anything.
TEST(HandedPackage, AnotherReleaseIsNeitherKeptNorHandedOver) {
    TempDir temp;
    makeProgram(temp / "bin" / "gio", true);
    const fs::path kept = temp / "data" / "updates" / "last-package.deb";
    int started = 0;
    const auto installer = handedPackage({.run = [&](const fs::path&, const std::vector<std::string>& args,
                                                     auto) -> Result<platform::OsServices::ProgramRun> {
                                              // The question to the desktop starts nothing that
                                              // could install, so it is answered without being
                                              // counted.
                                              if (args[0] == "mime")
                                                  return platform::OsServices::ProgramRun{0, debDefault};
                                              ++started;
                                              return platform::OsServices::ProgramRun{0, ""};
                                          },
                                          .searchPath = (temp / "bin").string(),
                                          .keepPackageAt = kept});
    // The package is a sound 1.0.24 for this copy, and only the offer below says 1.0.25. The
    // version is thus the single reason to refuse it.
    PackageFile package = downloaded(temp.path(), offeredDeb(temp.path()));
    auto refused = installer->install(offered("1.0.25"), package, InstallHost{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the update is not the release that was offered (1.0.25): it is the package of version 1.0.24; "
              "nothing was installed");
    EXPECT_EQ(started, 0);
    // Together with the count above, this shows that the identity is checked before the package is
    // moved and before the opener starts.
    EXPECT_FALSE(fs::exists(kept));
}

namespace solvane {
namespace {

// Before the download the desktop is asked which program opens .deb packages;
// after the hand-over, an opener that fails at once is the update's failure
// and the package stays kept for the user.
TEST(HandedPackage, TheDesktopIsAskedWhichProgramOpensPackagesAndAFailedOpeningIsTold) {
    struct Case {
        const char* name;
        const char* opener;  // the one on the path
        std::string answer;  // the query tool's output
        // No value stands for an opener that is still running, 0 for one that ended well; both are
        // successes. 2 is the failure.
        std::optional<int> openerStatus;
        // refusedBefore is looked for inside the error, so a case may give only part of it. Of
        // failedAfter only emptiness counts: the full text is put together below, as it holds
        // paths of the run.
        std::string refusedBefore, failedAfter;  // what is said; empty: nothing
        std::vector<std::string> query;          // what was asked
    };
    const std::string none = "No default applications for \u201capplication/vnd.debian.binary-package\u201d\n";
    // The three kinds of accepted answer share only the name installer.desktop. The wording around
    // it differs by tool and by language, so the decision cannot rest on the sentence.
    const Case cases[] = {
        {"gio knows a program",
         "gio",
         debDefault,
         std::nullopt,
         "",
         "",
         {"mime", "application/vnd.debian.binary-package"}},
        {"xdg-mime knows one",
         "xdg-open",
         "installer.desktop\n",
         0,
         "",
         "",
         {"query", "default", "application/vnd.debian.binary-package"}},
        {"in the user's language",
         "gio",
         "Application par d\u00e9faut pour \u00ab application/vnd.debian.binary-package \u00bb : installer.desktop\n",
         std::nullopt,
         "",
         "",
         {"mime", "application/vnd.debian.binary-package"}},
        {"none",
         "gio",
         none,
         std::nullopt,
         "cannot install the update: no program on this desktop opens .deb packages "
         "(application/vnd.debian.binary-package); nothing was downloaded: make a package installer (such as GNOME "
         "Software) the one that opens them, or install the new version with `sudo apt install ./<package>.deb` "
         "once it is downloaded from the service",
         "",
         {"mime", "application/vnd.debian.binary-package"}},
        {"xdg-mime answers nothing",
         "xdg-open",
         "",
         0,
         "no program on this desktop opens .deb packages",
         "",
         {"query", "default", "application/vnd.debian.binary-package"}},
        {"an opener that fails at once",
         "gio",
         debDefault,
         2,
         "",
         "the package installer did not open the new version",
         {"mime", "application/vnd.debian.binary-package"}},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps a package left by one case from satisfying the check
        // for the kept file in the next.
        TempDir temp;
        // The one opener on the path decides how the desktop is asked: with gio the question is
        // "mime" and the type, with xdg-open it is "query default" and the type.
        makeProgram(temp / "bin" / c.opener, true);
        const fs::path kept = temp / "data" / "updates" / "last-package.deb";
        std::vector<std::string> asked;
        const auto installer = handedPackage(
            {.run = [&](const fs::path&, const std::vector<std::string>& args,
                        auto) -> Result<platform::OsServices::ProgramRun> {
                 // The first argument tells a question from an opening, which begins with "open"
                 // for gio and with the package's path for xdg-open.
                 if (args[0] == "mime" || args[0] == "query") {
                     asked = args;
                     return platform::OsServices::ProgramRun{0, c.answer};
                 }
                 // The same output is returned for every status. The cases that succeed show that
                 // the text alone does not make a failure; a status other than 0 does.
                 return platform::OsServices::ProgramRun{c.openerStatus, "gio: Failed to execute child process\n"};
             },
             .searchPath = (temp / "bin").string(),
             .keepPackageAt = kept});
        const auto installable = installer->checkInstallable();
        // This comes before the branch, so the question is also checked for the cases that are
        // refused.
        EXPECT_EQ(asked, c.query) << c.name;
        if (!c.refusedBefore.empty()) {
            ASSERT_FALSE(installable.ok()) << c.name;
            EXPECT_NE(installable.error().find(c.refusedBefore), std::string::npos)
                << c.name << ": " << installable.error();
            continue;
        }
        ASSERT_TRUE(installable.ok()) << c.name << ": " << installable.error();
        PackageFile package = downloaded(temp.path(), offeredDeb(temp.path()));
        const auto installed = installer->install(offered("1.0.24"), package, InstallHost{});
        // This opener did start, unlike one that cannot be started at all, where the download is
        // given back. The user needs the file for the command that the error suggests.
        EXPECT_TRUE(fs::exists(kept)) << c.name;  // kept either way
        if (c.failedAfter.empty()) {
            EXPECT_TRUE(installed.ok()) << c.name << ": " << installed.error();
        } else {
            ASSERT_FALSE(installed.ok()) << c.name;
            // The newline that ends the opener's output is gone from the message, which goes on
            // with a closing bracket.
            EXPECT_EQ(installed.error(),
                      "cannot install the update: the package installer did not open the new version (" +
                          (temp / "bin" / c.opener).string() +
                          " ended with status 2: gio: Failed to execute child "
                          "process); the package is kept at " +
                          kept.string() + ": install it with `sudo apt install " + kept.string() + "`")
                << c.name;
        }
    }
}

}  // namespace
}  // namespace solvane
