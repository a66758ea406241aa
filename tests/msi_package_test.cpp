// A Windows Installer package's ProductVersion, read from packages that
// wixl (msitools) builds: what the Windows client compares with the
// offered version before it hands a package to msiexec.
#include <gtest/gtest.h>

#include "test_support.h"
#include "updater/install/launched_installer.h"
#include "updater/install/msi_package.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

// Folds the reader's result into one string so a test can compare it directly. A failure comes
// back as its error text in parentheses, which cannot equal a plain version such as 1.0.24 and
// shows the reason when the comparison fails.
std::string versionOf(const std::vector<std::uint8_t>& package) {
    auto version = readMsiProductVersion(package);
    return version ? *version : "(" + version.error() + ")";
}

// An MSI of `version` made by wixl, with `properties` more properties (a
// string pool larger than the mini stream's streams).
std::vector<std::uint8_t> makeMsi(const fs::path& folder, const std::string& version, int properties = 0) {
    // Counts across calls, so each package gets its own folder (msi-1, msi-2 and so on) and
    // several can be built under one TempDir without overwriting each other's p.msi.
    static int made = 0;
    const fs::path dir = folder / ("msi-" + std::to_string(++made));
    fs::create_directories(dir);
    writeFile(dir / "a.txt", std::string("the program\n"));
    std::string more;
    for (int i = 0; i < properties; ++i)
        more += "<Property Id=\"EXTRA" + std::to_string(i) + "\" Value=\"value number " + std::to_string(i) +
                " of the test\"/>\n";
    // The raw string is broken off twice to splice in the version and the extra properties.
    // Neither is escaped, so both must already be valid XML text.
    writeFile(dir / "p.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Solvane" Language="1033" Version=")" +
                                 version +
                                 R"(" Manufacturer="tavik" UpgradeCode="6c0e6b4e-0b4b-4c55-9d2e-7c1f2d3c4b5a">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    )" + more + R"(
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="Solvane">
          <Component Id="Main" Guid="0b6f3a57-5d8e-4f7a-9c2b-1e2d3f4a5b6c"><File Id="a" Source="a.txt"/></Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="All" Level="1"><ComponentRef Id="Main"/></Feature>
  </Product>
</Wix>
)");
    // wixl runs inside the folder because the source names a.txt, and the command names p.wxs and
    // p.msi, by relative path.
    const auto built = runCommand("cd '" + dir.string() + "' && wixl -o p.msi p.wxs");
    // An ASSERT cannot be used in a function that returns a value, so a failed build is recorded
    // here with wixl's output and the function still goes on to the read.
    EXPECT_EQ(built.status, 0) << built.output;
    return readFile(dir / "p.msi");
}

}  // namespace

TEST(MsiPackage, ItsProductVersionIsReadAndComparedBeforeTheLaunch) {
    TempDir temp;
    const auto offered = makeMsi(temp.path(), "1.0.24");
    EXPECT_EQ(versionOf(offered), "1.0.24");
    // Its string pool past the mini stream's size: in sectors of their own.
    EXPECT_EQ(versionOf(makeMsi(temp.path(), "1.0.24", 400)), "1.0.24");

    const std::string refused = "the update is not the release that was offered (1.0.24): ";
    // The first half keeps the header at the front but loses sectors that the header and tables
    // still refer to.
    const std::vector<std::uint8_t> cut(offered.begin(),
                                        offered.begin() + static_cast<std::ptrdiff_t>(offered.size() / 2));
    // Same length as the good package, with only bytes 0x4C to 0x4F changed, so this refusal has
    // to come from following the tables and not from a missing end.
    std::vector<std::uint8_t> looping = offered;
    for (std::size_t i = 0; i < 4; ++i) looping[0x4C + i] = 0;  // the first table sector is the header's own
    struct Case {
        std::string name;
        std::vector<std::uint8_t> package;
        std::string error;  // empty: taken
    };
    // Only the older package is readable and gets a message naming its version, 1.0.23 against the
    // offered 1.0.24. The three damaged inputs share one message. The bare compound file is 8
    // signature bytes and 600 zeros, and the explicit counts keep the zeros in the string.
    const std::vector<Case> cases = {
        {"the release offered", offered, ""},
        {"an older package under the offered version", makeMsi(temp.path(), "1.0.23"),
         refused + "it is the package of version 1.0.23; nothing was installed"},
        {"a package cut short", cut,
         refused + "it is not a whole Windows Installer package (its compound file is damaged); nothing was "
                   "installed"},
        {"a compound file that is not a package",
         bytesOf(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0')),
         refused + "it is not a whole Windows Installer package (its compound file is damaged); nothing was "
                   "installed"},
        {"a damaged allocation table", looping,
         refused + "it is not a whole Windows Installer package (its compound file is damaged); nothing was "
                   "installed"},
    };
    for (const auto& c : cases) {
        // A root for each case, so the check for leftovers below sees only what this case wrote.
        const fs::path root = temp / ("root-" + c.name);
        fs::create_directories(root);
        auto command = prepareWindowsInstaller(c.package, WindowsInstall{.tempRoot = root,
                                                                         .appName = "Solvane",
                                                                         .version = "1.0.24",
                                                                         .settings = {},
                                                                         .appArgs = {},
                                                                         .systemRoot = "C:\\Windows",
                                                                         .random = countingRandom(),
                                                                         .running = thisProgramsIdentity()});
        if (c.error.empty()) {
            EXPECT_TRUE(command.ok()) << c.name << ": " << command.error();
        } else {
            // Stops the whole test if a bad package is accepted, since there would then be no
            // error to read on the next line.
            ASSERT_FALSE(command.ok()) << c.name;
            EXPECT_EQ(command.error(), c.error) << c.name;
            // A refusal must leave the temporary root empty, so the package is not left behind on
            // disk.
            EXPECT_EQ(entries(root), std::vector<std::string>{}) << c.name;
        }
    }
}
