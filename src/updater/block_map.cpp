#include "updater/block_map.h"

#include <sodium.h>

#include <cstring>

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

BlockHash hashOf(std::span<const std::uint8_t> bytes) {
    BlockHash h{};
    crypto_generichash(h.data(), h.size(), bytes.data(), bytes.size(), nullptr, 0);
    return h;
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
std::uint64_t getLE(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

BlockMap cutIntoBlocks(std::span<const std::uint8_t> data, BlockCut cut) {
    BlockMap map{cut, data.size(), {}};
    map.blocks.reserve(data.size() / (cut.minimum + (std::size_t{1} << cut.gearBits)) + 1);
    std::uint64_t offset = 0;
    while (offset < data.size()) {
        const auto rest = data.subspan(static_cast<std::size_t>(offset));
        const auto length = static_cast<std::uint32_t>(nextBlockLength(rest, cut));
        map.blocks.push_back({offset, length, hashOf(rest.first(length))});
        offset += length;
    }
    return map;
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
    map.cut.minimum = static_cast<std::uint32_t>(getLE(p + 4, 4));
    map.cut.maximum = static_cast<std::uint32_t>(getLE(p + 8, 4));
    map.fileLength = getLE(p + 12, 8);
    const std::uint64_t count = getLE(p + 20, 4);
    // The cuts a client makes: blocks of 256 bytes to 1 MiB, 8 to 24 gear bits.
    if (map.cut.gearBits < 8 || map.cut.gearBits > 24 || map.cut.minimum < 256 || map.cut.maximum < map.cut.minimum ||
        map.cut.maximum > 1024 * 1024)
        return fail("the block map's cut is out of bounds");
    if (bytes.size() != kHeaderBytes + count * kEntryBytes)
        return fail("the block map's length does not match its count");
    map.blocks.reserve(static_cast<std::size_t>(count));
    const std::uint8_t* entry = bytes.data() + kHeaderBytes;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i, entry += kEntryBytes) {
        Block b;
        b.offset = offset;
        b.length = static_cast<std::uint32_t>(getLE(entry, 4));
        std::memcpy(b.hash.data(), entry + 4, b.hash.size());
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
