#include "updater/download/block_map.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/byte_buffer.h"

namespace solvane {
namespace {

constexpr std::string_view kMagic = "SVBLKMAP";
constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 4 + 8 + 4;
constexpr std::size_t kEntryBytes = 4 + sizeof(BlockHash);

// The gear table: 256 fixed 64-bit values (splitmix64 from a fixed seed), the
// same in every build, since the release tool's maps and the clients' cuts
// must agree.
struct Gear {
    std::array<std::uint64_t, 256> values{};
    constexpr Gear() {
        std::uint64_t state = 0x536f6c76616e6521ull;
        for (auto& v : values) {
            state += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            v = z ^ (z >> 31);
        }
    }
};
constexpr Gear kGear;

// Files from this size are cut and named on two threads.
constexpr std::uint64_t kParallelFrom = 4 * 1024 * 1024;

// Two SipHash-2-4 values under two fixed, public keys (the form every build
// of the signature library has): a block's name, fast enough that cutting
// the old file costs little. It is not what makes an update trusted: a
// package built from blocks is verified whole against its signature, and a
// map whose names mislead ends in a whole download.
using SipKey = std::array<std::uint8_t, crypto_shorthash_siphash24_KEYBYTES>;
constexpr SipKey kBlockKeys[2] = {
    {'S', 'o', 'l', 'v', 'a', 'n', 'e', ' ', 'b', 'l', 'o', 'c', 'k', 's', ' ', '1'},
    {'S', 'o', 'l', 'v', 'a', 'n', 'e', ' ', 'b', 'l', 'o', 'c', 'k', 's', ' ', '2'},
};
static_assert(sizeof(BlockHash) == 2 * crypto_shorthash_siphash24_BYTES);

void nameHalf(std::span<const std::uint8_t> bytes, BlockHash& name, int half) {
    crypto_shorthash_siphash24(name.data() + half * crypto_shorthash_siphash24_BYTES, bytes.data(), bytes.size(),
                               kBlockKeys[half].data());
}

// Names the blocks (or only the first half of each name); a large file's
// second half on a thread of its own.
void hashBlocks(std::vector<Block>& blocks, std::span<const std::uint8_t> data, BlockNames names) {
    const auto hashRange = [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const auto bytes = data.subspan(static_cast<std::size_t>(blocks[i].offset), blocks[i].length);
            nameHalf(bytes, blocks[i].hash, 0);
            if (names == BlockNames::Whole) nameHalf(bytes, blocks[i].hash, 1);
        }
    };
    const std::size_t half = blocks.size() / 2;
    if (data.size() >= kParallelFrom) {
        try {
            std::thread other(hashRange, half, blocks.size());
            hashRange(0, half);
            other.join();
            return;
        } catch (const std::system_error&) {
            // No thread to be had: all of them here.
        }
    }
    hashRange(0, blocks.size());
}

// The length of the block that starts at `data`: the first place, past the
// minimum, where the top `bits` bits of the rolling hash are all zero; the
// maximum or the end of the data if none comes first.
std::size_t nextBlockLength(std::span<const std::uint8_t> data, const BlockCut& cut) {
    const std::size_t end = std::min<std::size_t>(data.size(), cut.maximum);
    if (end <= cut.minimum) return end;
    // The hash forgets a byte after 64 steps: starting 64 bytes before the
    // minimum gives the same hash there as rolling from the block's start.
    std::uint64_t h = 0;
    for (std::size_t i = cut.minimum - 64; i < cut.minimum; ++i) h = (h << 1) + kGear.values[data[i]];
    const unsigned shift = 64 - cut.gearBits;
    for (std::size_t i = cut.minimum; i < end; ++i) {
        h = (h << 1) + kGear.values[data[i]];
        if ((h >> shift) == 0) return i + 1;
    }
    return end;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The ends of the blocks that start at `from`, up to the first end at or
// past `stop` (or the data's end).
std::vector<std::uint64_t> blockEnds(std::span<const std::uint8_t> data, std::uint64_t from, std::uint64_t stop,
                                     const BlockCut& cut) {
    std::vector<std::uint64_t> ends;
    ends.reserve(static_cast<std::size_t>((stop - from) / (cut.minimum + (std::uint64_t{1} << cut.gearBits)) + 1));
    while (from < data.size() && (ends.empty() || ends.back() < stop)) {
        from += nextBlockLength(data.subspan(static_cast<std::size_t>(from)), cut);
        ends.push_back(from);
    }
    return ends;
}

// The block ends of the whole data, as one pass from the start finds them. A
// large file is cut from its start and from its middle at once: a boundary
// depends only on the bytes just before it and on the previous boundary, so
// once the first pass meets a boundary of the second, the two agree from
// there on.
std::vector<std::uint64_t> allBlockEnds(std::span<const std::uint8_t> data, const BlockCut& cut) {
    constexpr std::uint64_t kOverlap = 1024 * 1024;  // how far past the middle the first pass looks for a meeting
    if (data.size() < kParallelFrom) return blockEnds(data, 0, data.size(), cut);
    const std::uint64_t middle = data.size() / 2;
    std::vector<std::uint64_t> first, second;
    try {
        std::thread other([&] { second = blockEnds(data, middle, data.size(), cut); });
        first = blockEnds(data, 0, middle + kOverlap, cut);
        other.join();
    } catch (const std::system_error&) {
        return blockEnds(data, 0, data.size(), cut);  // no thread to be had
    }
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] <= middle) continue;
        const auto met = std::lower_bound(second.begin(), second.end(), first[i]);
        if (met == second.end() || *met != first[i]) continue;
        first.resize(i + 1);
        first.insert(first.end(), met + 1, second.end());
        return first;
    }
    // They never met: the first pass goes on alone.
    if (first.back() < data.size()) {
        const auto rest = blockEnds(data, first.back(), data.size(), cut);
        first.insert(first.end(), rest.begin(), rest.end());
    }
    return first;
}

}  // namespace

BlockMap cutIntoBlocks(std::span<const std::uint8_t> data, BlockCut cut, BlockNames names) {
    BlockMap map{cut, data.size(), {}};
    const auto ends = allBlockEnds(data, cut);
    map.blocks.reserve(ends.size());
    std::uint64_t offset = 0;
    for (const auto end : ends) {
        map.blocks.push_back({offset, static_cast<std::uint32_t>(end - offset), {}});
        offset = end;
    }
    hashBlocks(map.blocks, data, names);
    return map;
}

bool namesFoundBlock(const BlockHash& name, std::span<const std::uint8_t> bytes) {
    BlockHash computed = name;
    nameHalf(bytes, computed, 1);
    return computed == name;
}

std::vector<std::uint8_t> encodeBlockMap(const BlockMap& map) {
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    out.reserve(kHeaderBytes + map.blocks.size() * kEntryBytes);
    out.insert(out.end(), {kFormat, static_cast<std::uint8_t>(sizeof(BlockHash)), map.cut.gearBits, 0});
    putU32(out, map.cut.minimum);
    putU32(out, map.cut.maximum);
    putU64(out, map.fileLength);
    putU32(out, static_cast<std::uint32_t>(map.blocks.size()));
    for (const auto& b : map.blocks) {
        putU32(out, b.length);
        out.insert(out.end(), b.hash.begin(), b.hash.end());
    }
    return out;
}

Result<BlockMap> decodeBlockMap(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxBlockMapBytes) return fail("the block map is larger than 16 MiB");
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
        return fail("not a block map");
    const std::uint8_t* p = bytes.data() + kMagic.size();
    if (p[0] != kFormat || p[1] != sizeof(BlockHash) || p[3] != 0) return fail("a block map of another format");
    BlockMap map;
    map.cut.gearBits = p[2];
    map.cut.minimum = static_cast<std::uint32_t>(littleEndian(bytes, kMagic.size() + 4, 4));
    map.cut.maximum = static_cast<std::uint32_t>(littleEndian(bytes, kMagic.size() + 8, 4));
    map.fileLength = littleEndian(bytes, kMagic.size() + 12, 8);
    const std::uint64_t count = littleEndian(bytes, kMagic.size() + 20, 4);
    // The cuts a client makes: blocks of 256 bytes to 1 MiB, 8 to 24 gear bits.
    if (map.cut.gearBits < 8 || map.cut.gearBits > 24 || map.cut.minimum < 256 || map.cut.maximum < map.cut.minimum ||
        map.cut.maximum > 1024 * 1024)
        return fail("the block map's cut is out of bounds");
    if (bytes.size() != kHeaderBytes + count * kEntryBytes)
        return fail("the block map's length does not match its count");
    map.blocks.reserve(static_cast<std::size_t>(count));
    std::size_t entry = kHeaderBytes;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i, entry += kEntryBytes) {
        Block b;
        b.offset = offset;
        b.length = static_cast<std::uint32_t>(littleEndian(bytes, entry, 4));
        std::memcpy(b.hash.data(), bytes.data() + entry + 4, b.hash.size());
        const bool last = i + 1 == count;
        if (b.length == 0 || b.length > map.cut.maximum || (!last && b.length < map.cut.minimum))
            return fail("block " + std::to_string(i) + " of the block map has a length out of bounds");
        offset += b.length;
        map.blocks.push_back(b);
    }
    if (offset != map.fileLength) return fail("the block map's blocks do not add up to its file's length");
    return map;
}

std::string blockMapUrl(std::string_view packageUrl) {
    const auto query = packageUrl.find_first_of("?#");
    if (query == std::string_view::npos) return std::string(packageUrl) + ".blockmap";
    return std::string(packageUrl.substr(0, query)) + ".blockmap" + std::string(packageUrl.substr(query));
}

}  // namespace solvane
