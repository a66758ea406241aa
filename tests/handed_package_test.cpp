// A copy installed from the .deb: the opener it hands the new package to,
// found before anything is downloaded, and the package kept where the
// opener can read it once this copy has ended.
#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"
#include "updater/download/package_file.h"
#include "updater/install/handed_package.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

const std::string kDeb = std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");

void makeProgram(const fs::path& file, bool executable) {
    fs::create_directories(file.parent_path());
    writeFile(file, std::string("#!/bin/sh\n"));
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

PackageFile downloaded(const fs::path& tempRoot, const std::string& bytes) {
    auto package = PackageFile::create(tempRoot, "Solvane", "1.0.24", randomBytes());
    EXPECT_TRUE(package.ok()) << package.error();
    EXPECT_TRUE(package->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok());
    EXPECT_TRUE(package->finish().ok());
    return std::move(*package);
}

}  // namespace

TEST(HandedPackage, TheOpenerIsTheDesktopsOwnFoundOnThePath) {
    TempDir temp;
    makeProgram(temp / "both" / "xdg-open", true);
    makeProgram(temp / "both" / "gio", true);
    makeProgram(temp / "gio-only" / "gio", true);
    makeProgram(temp / "not-executable" / "xdg-open", false);
    fs::create_directories(temp / "not-a-file" / "xdg-open");
    const std::string both = (temp / "both").string(), gioOnly = (temp / "gio-only").string();
    struct Case {
        std::string path;
        std::optional<PackageOpener> opener;
    };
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
        ASSERT_EQ(found.has_value(), c.opener.has_value()) << c.path;
        if (!found) continue;
        EXPECT_EQ(found->program, c.opener->program) << c.path;
        EXPECT_EQ(found->arguments, c.opener->arguments) << c.path;
    }
}

TEST(HandedPackage, WithoutAnOpenerNothingIsDownloadedOrInstalled) {
    TempDir temp;
    int started = 0;
    const auto installer = handedPackage({.start =
                                              [&](const fs::path&, const std::vector<std::string>&) {
                                                  ++started;
                                                  return Result<void>();
                                              },
                                          .searchPath = (temp / "empty").string(),
                                          .keepPackageAt = temp / "kept" / "last-package.deb"});
    EXPECT_EQ(installer->target(), "linux");
    EXPECT_EQ(installer->installerKind(), "deb");
    const auto installable = installer->checkInstallable();
    ASSERT_FALSE(installable.ok());
    EXPECT_EQ(installable.error(),
              "cannot install the update: this copy was installed from a .deb package, and no program to open the "
              "new version's package with (xdg-open or gio) was found: install it with the system's package manager");
    PackageFile package = downloaded(temp.path(), kDeb);
    EXPECT_FALSE(installer->install(PendingUpdate{}, package, InstallHost{}).ok());
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(fs::exists(package.path()));
}

TEST(HandedPackage, ThePackageIsKeptThenHandedToTheOpener) {
    TempDir temp;
    makeProgram(temp / "bin" / "gio", true);
    const fs::path kept = temp / "data" / "updates" / "last-package.deb";
    std::vector<std::pair<fs::path, std::vector<std::string>>> commands;
    bool startFails = false;
    const auto installer = handedPackage({.start =
                                              [&](const fs::path& program, const std::vector<std::string>& args) {
                                                  commands.emplace_back(program, args);
                                                  if (startFails) return Result<void>(fail("No such file"));
                                                  return Result<void>();
                                              },
                                          .searchPath = (temp / "bin").string(),
                                          .keepPackageAt = kept});
    ASSERT_TRUE(installer->checkInstallable().ok());
    EXPECT_EQ(installer->differentialBase(), std::nullopt);  // nothing handed over yet

    // Not a Debian package: refused before anything is started or moved.
    PackageFile program = downloaded(temp.path(),
                                     "\x7F"
                                     "ELF rest of a program");
    auto refused = installer->install(PendingUpdate{}, program, InstallHost{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "invalid updater binary format");
    EXPECT_TRUE(commands.empty());

    // Handed over: kept first (the download's folder goes with this process),
    // then opened with the exact command line.
    PackageFile first = downloaded(temp.path(), kDeb);
    ASSERT_TRUE(installer->install(PendingUpdate{}, first, InstallHost{}).ok());
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, temp / "bin" / "gio");
    EXPECT_EQ(commands[0].second, (std::vector<std::string>{"open", kept.string()}));
    EXPECT_EQ(text(readFile(kept)), kDeb);
    EXPECT_FALSE(fs::exists(first.path()));
    EXPECT_EQ(installer->differentialBase(), kept);

    // An opener that cannot start: the package is the page's again and the
    // one handed over before stays kept.
    startFails = true;
    PackageFile second = downloaded(temp.path(), kDeb + "second");
    auto failed = installer->install(PendingUpdate{}, second, InstallHost{});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "cannot install the update: " + (temp / "bin" / "gio").string() + " could not be started: No such file");
    EXPECT_EQ(text(readFile(second.path())), kDeb + "second");
    EXPECT_EQ(text(readFile(kept)), kDeb);
    EXPECT_EQ(entries(kept.parent_path()), std::vector<std::string>{"last-package.deb"});
}
