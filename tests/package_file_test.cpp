// The download's file: written as the package arrives, mapped for the
// installation, removed with its holder, and the folders a killed run leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/files.h"
#include "test_support.h"
#include "updater/download/package_file.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

TEST(Install, DownloadedPackagesLiveInAFileOfTheirOwnUntilReleased) {
    TempDir temp;
    std::vector<std::uint8_t> bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    fs::path folder;
    {
        auto package = PackageFile::create(temp.path(), "Solvane", "1.0.24", countingRandom());
        ASSERT_TRUE(package.ok()) << package.error();
        folder = package->folder();
        EXPECT_TRUE(folder.filename().string().starts_with("Solvane-1.0.24-download-")) << folder;
        ASSERT_TRUE(package->append(std::span(bytes).first(1000)).ok());
        ASSERT_TRUE(package->append(std::span(bytes).subspan(1000)).ok());
        ASSERT_TRUE(package->finish().ok());
        EXPECT_EQ(package->size(), bytes.size());
        {
            auto mapped = package->map();
            ASSERT_TRUE(mapped.ok()) << mapped.error();
            const platform::MappedFile moved = std::move(*mapped);  // the bytes go with the mapping
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), moved.span().begin(), moved.span().end()));
        }
        const PackageFile held = std::move(*package);  // and the file with its holder
        EXPECT_EQ(readFile(held.path()), bytes);
    }
    EXPECT_FALSE(fs::exists(folder));  // gone with the last holder

    writeFile(temp / "empty", std::vector<std::uint8_t>{});
    auto empty = platform::MappedFile::open(temp / "empty");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->span().empty());
    EXPECT_FALSE(platform::MappedFile::open(temp / "missing").ok());
}

TEST(Downloads, FoldersLeftByAKilledRunGoAndHeldOnesStay) {
    TempDir temp;
    const auto random = randomBytes();
    auto live = PackageFile::create(temp.path(), "Solvane", "1.0.24", random);
    ASSERT_TRUE(live.ok()) << live.error();
    ASSERT_TRUE(live->append(bytesOf("arriving")).ok());
    const std::vector<std::string> left = {"Solvane-1.0.24-download-AbC123", "Solvane-1.0.22-download-zzzzzz"};
    for (const auto& name : left) writeFile(temp / name / "package", std::string("a killed run's download"));
    // Not ours: another application's, a name that only looks alike, a file.
    const std::vector<std::string> others = {"Other-1.0.24-download-AbC123", "Solvane-1.0.24-download-AbC12",
                                             "Solvane-1.0.24-updater-AbC123"};
    for (const auto& name : others) writeFile(temp / name / "package", std::string("kept"));
    writeFile(temp / "Solvane-1.0.24-download-File01", std::string("a file, not a folder"));

    EXPECT_EQ(sweepLeftDownloads(temp.path(), "Solvane"), 2u);
    for (const auto& name : left) EXPECT_FALSE(fs::exists(temp / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(temp / name)) << name;
    EXPECT_TRUE(fs::exists(live->path()));  // a download in progress stays
    ASSERT_TRUE(live->finish().ok());
    EXPECT_EQ(sweepLeftDownloads(temp.path(), "Solvane"), 0u);  // and so does a downloaded package
    EXPECT_EQ(text(readFile(live->path())), "arriving");
}

// Files of our own are written as new files renamed into place: a link
// planted at the name is replaced, and what it points to stays as it was.
TEST(Downloads, OwnFilesReplaceAPlantedLinkAndNeverWriteThroughIt) {
    const TempDir dir;
    const auto victim = dir.path() / "victim", from = dir.path() / "installer";
    writeFile(from, "the kept installer");
    struct Case {
        std::string name;
        std::function<Result<void>(const std::filesystem::path&)> write;
        std::string content;
    };
    const std::string note = "1.0.24";
    const std::vector<Case> cases = {
        {"new content",
         [&](const std::filesystem::path& file) {
             return platform::replaceFileWith(file, {reinterpret_cast<const std::uint8_t*>(note.data()), note.size()});
         },
         note},
        {"a copy of a file",
         [&](const std::filesystem::path& file) { return platform::replaceFileWithCopyOf(file, from); },
         "the kept installer"},
    };
    for (const auto& c : cases) {
        writeFile(victim, "the victim's own");
        const auto planted = dir.path() / ("planted-" + c.name);
        std::error_code linked;
        std::filesystem::create_symlink(victim, planted, linked);
        if (linked) GTEST_SKIP() << "no symbolic links here (" << linked.message() << ")";  // (wine)
        ASSERT_TRUE(c.write(planted).ok()) << c.name;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(planted))) << c.name;
        EXPECT_EQ(text(readFile(planted)), c.content) << c.name;
        EXPECT_EQ(text(readFile(victim)), "the victim's own") << c.name;
    }
    // Nothing but the files themselves is left beside them.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 4u);  // victim, installer, and the two names written
}
