#include "updater/install/msi_package.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"

namespace solvane {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE, kFreeSector = 0xFFFFFFFF;
// The tables read here are small; a stream that claims more is not read.
constexpr std::uint64_t kMaxStreamBytes = 64 << 20;

std::uint32_t u32(Bytes bytes, std::size_t at) {
    return static_cast<std::uint32_t>(littleEndian(bytes, at, 4));
}

// The name of a stream as Windows Installer stores it: two characters of
// its alphabet (0-9, A-Z, a-z, '.', '_') packed into one UTF-16 unit between
// 0x3800 and 0x47FF, one into 0x4800-0x483F, and 0x4840 before a table's name.
std::string decodedStreamName(Bytes entry) {
    const auto letter = [](unsigned x) -> char {
        if (x < 10) return static_cast<char>('0' + x);
        if (x < 36) return static_cast<char>('A' + x - 10);
        if (x < 62) return static_cast<char>('a' + x - 36);
        return x == 62 ? '.' : '_';
    };
    const std::size_t length = std::min<std::size_t>(littleEndian(entry, 0x40, 2), 64) / 2;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned c = static_cast<unsigned>(littleEndian(entry, 2 * i, 2));
        if (c == 0) break;
        if (c >= 0x3800 && c < 0x4800) {
            name += letter((c - 0x3800) & 0x3F);
            name += letter(((c - 0x3800) >> 6) & 0x3F);
        } else if (c >= 0x4800 && c < 0x4840) {
            name += letter(c - 0x4800);
        } else if (c == 0x4840) {
            name += '!';
        } else {
            name += c < 0x80 ? static_cast<char>(c) : '?';
        }
    }
    return name;
}

// A compound file's streams: its sectors, the allocation table (found from
// the header and the chain of its extension), the directory, and the mini
// stream for small streams.
class CompoundFile {
public:
    static Result<CompoundFile> open(Bytes bytes) {
        static constexpr std::uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        if (bytes.size() < 512 || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
            return fail("it is not a Windows Installer package (no compound file)");
        CompoundFile file(bytes);
        const unsigned shift = static_cast<unsigned>(littleEndian(bytes, 0x1E, 2));
        const unsigned miniShift = static_cast<unsigned>(littleEndian(bytes, 0x20, 2));
        if ((shift != 9 && shift != 12) || miniShift != 6) return file.damaged();
        file.sectorSize_ = std::size_t{1} << shift;
        if (bytes.size() < file.sectorSize_) return file.damaged();
        file.sectors_ = bytes.size() / file.sectorSize_ - 1;
        file.miniCutoff_ = u32(bytes, 0x38);

        // The allocation table's own sectors: 109 in the header, the rest in
        // a chain of extension sectors.
        std::vector<std::uint32_t> tableSectors;
        for (std::size_t i = 0; i < 109; ++i)
            if (const std::uint32_t s = u32(bytes, 0x4C + 4 * i); s != kFreeSector) tableSectors.push_back(s);
        std::uint32_t extension = u32(bytes, 0x44);
        for (std::size_t hops = 0; extension != kEndOfChain && extension != kFreeSector; ++hops) {
            const auto sector = file.sector(extension);
            if (!sector || hops > file.sectors_) return file.damaged();
            const std::size_t perSector = file.sectorSize_ / 4 - 1;
            for (std::size_t i = 0; i < perSector; ++i)
                if (const std::uint32_t s = u32(*sector, 4 * i); s != kFreeSector) tableSectors.push_back(s);
            extension = u32(*sector, 4 * perSector);
        }
        if (tableSectors.size() > file.sectors_) return file.damaged();
        for (const std::uint32_t s : tableSectors) {
            const auto sector = file.sector(s);
            if (!sector) return file.damaged();
            for (std::size_t i = 0; i < file.sectorSize_; i += 4) file.table_.push_back(u32(*sector, i));
        }

        file.directory_ = TRY(file.chained(u32(bytes, 0x30), std::nullopt, false));
        if (file.directory_.size() < 128) return file.damaged();
        const Bytes root(file.directory_.data(), 128);
        file.miniStream_ = TRY(file.chained(u32(root, 0x74), littleEndian(root, 0x78, 4), false));
        const std::uint32_t miniTableStart = u32(bytes, 0x3C);
        if (miniTableStart != kEndOfChain && miniTableStart != kFreeSector) {
            const auto miniTable = TRY(file.chained(miniTableStart, std::nullopt, false));
            for (std::size_t i = 0; i + 4 <= miniTable.size(); i += 4) file.miniTable_.push_back(u32(miniTable, i));
        }
        return file;
    }

    // The stream named `name` (decoded as Windows Installer encodes names).
    Result<std::vector<std::uint8_t>> stream(std::string_view name) const {
        for (std::size_t at = 0; at + 128 <= directory_.size(); at += 128) {
            const Bytes entry(directory_.data() + at, 128);
            if (entry[0x42] != 2 || decodedStreamName(entry) != name) continue;  // (2: a stream)
            const std::uint64_t size = littleEndian(entry, 0x78, 4);
            if (size > kMaxStreamBytes) return damaged();
            return chained(u32(entry, 0x74), size, size < miniCutoff_);
        }
        return fail("it is not a whole Windows Installer package (it has no " + std::string(name) + ")");
    }

private:
    explicit CompoundFile(Bytes bytes) : bytes_(bytes) {}

    Error damaged() const { return fail("it is not a whole Windows Installer package (its compound file is damaged)"); }

    std::optional<Bytes> sector(std::uint32_t n) const {
        if (n >= sectors_) return std::nullopt;
        return bytes_.subspan((std::size_t{n} + 1) * sectorSize_, sectorSize_);
    }

    // The bytes of the chain from `start`, in regular sectors or (`mini`) in
    // the mini stream's 64-byte ones, cut to `size` when given.
    Result<std::vector<std::uint8_t>> chained(std::uint32_t start, std::optional<std::uint64_t> size, bool mini) const {
        const std::vector<std::uint32_t>& table = mini ? miniTable_ : table_;
        const std::size_t unit = mini ? 64 : sectorSize_;
        std::vector<std::uint8_t> out;
        for (std::uint32_t at = start; at != kEndOfChain;) {
            if (size && out.size() >= *size) break;
            if (at >= table.size() || out.size() / unit > table.size()) return damaged();  // (outside, or a loop)
            if (mini) {
                if ((std::size_t{at} + 1) * 64 > miniStream_.size()) return damaged();
                out.insert(out.end(), miniStream_.begin() + at * 64, miniStream_.begin() + (at + 1) * 64);
            } else {
                const auto bytes = sector(at);
                if (!bytes) return damaged();
                out.insert(out.end(), bytes->begin(), bytes->end());
            }
            at = table[at];
        }
        if (size) {
            if (out.size() < *size) return damaged();
            out.resize(static_cast<std::size_t>(*size));
        }
        return out;
    }

    Bytes bytes_;
    std::size_t sectorSize_ = 512, sectors_ = 0;
    std::uint32_t miniCutoff_ = 4096;
    std::vector<std::uint32_t> table_, miniTable_;
    std::vector<std::uint8_t> directory_, miniStream_;
};

// The string pool: string i is at its place in _StringData, its length in
// _StringPool's entry i (after the code page's entry; an entry of length 0
// with references gives a long string's length in the entry that follows).
// Whether the tables refer to strings with three bytes instead of two.
struct StringPool {
    std::vector<std::string> strings;  // by id; id 0 is no string
    bool longReferences = false;
};

Result<StringPool> readStringPool(const std::vector<std::uint8_t>& pool, const std::vector<std::uint8_t>& data) {
    if (pool.size() < 4 || pool.size() % 4)
        return fail("it is not a whole Windows Installer package (its string pool)");
    StringPool out;
    out.longReferences = (pool[3] & 0x80) != 0;
    out.strings.emplace_back();
    std::size_t offset = 0;
    const std::size_t entries = pool.size() / 4;
    for (std::size_t i = 1; i < entries;) {
        const std::size_t length = static_cast<std::size_t>(littleEndian(pool, 4 * i, 2));
        const std::size_t references = static_cast<std::size_t>(littleEndian(pool, 4 * i + 2, 2));
        std::size_t size = length;
        if (length == 0 && references != 0) {
            if (i + 1 >= entries) return fail("it is not a whole Windows Installer package (its string pool)");
            size = static_cast<std::size_t>(littleEndian(pool, 4 * (i + 1), 4));
            i += 2;
        } else {
            i += 1;
        }
        if (size > data.size() - offset) return fail("it is not a whole Windows Installer package (its strings)");
        out.strings.emplace_back(reinterpret_cast<const char*>(data.data()) + offset, size);
        offset += size;
    }
    return out;
}

}  // namespace

Result<std::string> readMsiProductVersion(Bytes bytes) {
    const CompoundFile file = TRY(CompoundFile::open(bytes));
    const auto poolEntries = TRY(file.stream("!_StringPool"));
    const auto poolData = TRY(file.stream("!_StringData"));
    const StringPool pool = TRY(readStringPool(poolEntries, poolData));
    // The Property table, column by column: every row's Property, then every row's Value.
    const auto table = TRY(file.stream("!Property"));
    const std::size_t reference = pool.longReferences ? 3 : 2, rows = table.size() / (2 * reference);
    if (table.size() % (2 * reference)) return fail("it is not a whole Windows Installer package (its Property table)");
    const auto text = [&](std::size_t at) -> std::optional<std::string> {
        const std::size_t id = static_cast<std::size_t>(littleEndian(table, at, reference));
        if (id >= pool.strings.size()) return std::nullopt;
        return pool.strings[id];
    };
    for (std::size_t row = 0; row < rows; ++row) {
        if (text(row * reference) != "ProductVersion") continue;
        auto version = text((rows + row) * reference);
        if (!version || version->empty()) break;
        return *version;
    }
    return fail("it carries no ProductVersion in its Property table: it is not an installer of this client");
}

}  // namespace solvane
