// Block maps: what the differential download builds a package from.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "test_support.h"
#include "updater/download/block_map.h"

using namespace solvane;
using namespace solvane::testing;

namespace {

// The bytes of `now` whose blocks `before` does not have.
std::uint64_t missingBytes(const BlockMap& now, const BlockMap& before) {
    std::set<BlockHash> had;
    for (const auto& b : before.blocks) had.insert(b.hash);
    std::uint64_t missing = 0;
    for (const auto& b : now.blocks)
        if (!had.contains(b.hash)) missing += b.length;
    return missing;
}

}  // namespace

TEST(BlockMap, BlocksAfterAnEditAreFoundAgain) {
    const auto before = noise(1 << 20, 7);
    auto after = before;
    after.insert(after.begin() + 300000, 100, 0xAB);                 // inserted
    after.erase(after.begin() + 600000, after.begin() + 602000);     // removed
    for (std::size_t i = 800000; i < 800050; ++i) after[i] ^= 0x5A;  // changed

    const BlockMap old = cutIntoBlocks(before), now = cutIntoBlocks(after);
    for (const BlockMap* map : {&old, &now}) {
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < map->blocks.size(); ++i) {
            const Block& b = map->blocks[i];
            EXPECT_EQ(b.offset, offset);
            EXPECT_LE(b.length, map->cut.maximum);
            if (i + 1 < map->blocks.size()) {
                EXPECT_GE(b.length, map->cut.minimum);
            }
            offset += b.length;
        }
        EXPECT_EQ(offset, map->fileLength);
    }
    // Blocks of a few KiB to tens of KiB: about 10 KiB on average.
    EXPECT_GT(old.blocks.size(), 60u);
    EXPECT_LT(old.blocks.size(), 200u);
    // Three edits cost a few blocks each, not the rest of the file.
    EXPECT_LT(missingBytes(now, old), 150u * 1024) << missingBytes(now, old);
    EXPECT_EQ(missingBytes(old, old), 0u);
    // The same bytes cut the same way, every time.
    EXPECT_EQ(encodeBlockMap(cutIntoBlocks(before)), encodeBlockMap(old));
}

TEST(BlockMap, ALargeFileIsCutAsOnePassWould) {
    // Cut from its start and its middle at once: the blocks after any
    // boundary are those that a cut starting at that boundary finds (cut
    // in one pass, being under 4 MiB).
    const auto data = noise(8 << 20, 11);
    const BlockMap whole = cutIntoBlocks(data);
    for (const std::uint64_t from : {std::uint64_t{4200000}, std::uint64_t{6000000}}) {
        const auto at =
            std::find_if(whole.blocks.begin(), whole.blocks.end(), [&](const Block& b) { return b.offset >= from; });
        ASSERT_NE(at, whole.blocks.end());
        const BlockMap rest = cutIntoBlocks(std::span(data).subspan(static_cast<std::size_t>(at->offset)));
        ASSERT_EQ(rest.blocks.size(), static_cast<std::size_t>(whole.blocks.end() - at));
        for (std::size_t i = 0; i < rest.blocks.size(); ++i) {
            EXPECT_EQ(rest.blocks[i].length, at[static_cast<std::ptrdiff_t>(i)].length) << i;
            EXPECT_EQ(rest.blocks[i].hash, at[static_cast<std::ptrdiff_t>(i)].hash) << i;
        }
    }
}

TEST(BlockMap, DecodesWhatItEncodesAndNothingElse) {
    const BlockMap map = cutIntoBlocks(noise(200000, 3));
    const auto bytes = encodeBlockMap(map);
    auto decoded = decodeBlockMap(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(encodeBlockMap(*decoded), bytes);
    ASSERT_EQ(decoded->blocks.size(), map.blocks.size());
    EXPECT_EQ(decoded->blocks.back().offset, map.blocks.back().offset);

    const auto edited = [&](std::size_t at, std::uint8_t value) {
        auto copy = bytes;
        copy[at] = value;
        return copy;
    };
    const std::size_t firstLength = 32;  // the first block's length, after the 32-byte header
    struct Case {
        std::string label;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "not a block map"},
        {"another magic", edited(0, 'X'), "not a block map"},
        {"another format", edited(8, 2), "a block map of another format"},
        {"another hash length", edited(9, 32), "a block map of another format"},
        {"a cut no client makes", edited(10, 30), "the block map's cut is out of bounds"},
        {"a trailing byte",
         [&] {
             auto c = bytes;
             c.push_back(0);
             return c;
         }(),
         "the block map's length does not match its count"},
        {"one entry short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 20),
         "the block map's length does not match its count"},
        {"a block too short", edited(firstLength + 1, 0), "block 0 of the block map has a length out of bounds"},
        {"a block too long", edited(firstLength + 2, 0x20), "block 0 of the block map has a length out of bounds"},
        {"a file length the blocks do not make", edited(20, bytes[20] ^ 1),
         "the block map's blocks do not add up to its file's length"},
    };
    for (const auto& c : cases) {
        auto r = decodeBlockMap(c.bytes);
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    EXPECT_EQ(blockMapUrl("https://h/downloads/solvane_1.0.24"), "https://h/downloads/solvane_1.0.24.blockmap");
    EXPECT_EQ(blockMapUrl("https://h/d/setup.exe?t=1#x"), "https://h/d/setup.exe.blockmap?t=1#x");
}
