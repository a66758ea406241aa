#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/file_io.h"
#include "base/text.h"
#include "updater/block_map.h"
#include "updater/byte_ranges.h"
#include "updater/package_transfer.h"

namespace solvane {
namespace {

// The first half of a block's name, by which the old file's blocks are found.
std::uint64_t firstHalf(const BlockHash& name) {
    std::uint64_t v = 0;
    std::memcpy(&v, name.data(), sizeof v);
    return v;
}

// One piece of a package built from blocks: a block the client has (at
// `from` in its old file; `block`, its index in the package's map, names it)
// or bytes to fetch (at `at` in the package). 32 bytes: a map of a million
// tiny blocks plans in 32 MB, not more.
struct Piece {
    static constexpr std::uint32_t kMissing = UINT32_MAX;
    std::uint64_t from;  // in the old file, when `have()`
    std::uint64_t at;    // in the package
    std::uint64_t length;
    std::uint32_t block;  // kMissing: to fetch
    bool have() const { return block != kMissing; }
};

// The pieces of the package the map describes, in order; the missing blocks
// side by side become one piece. The old file's blocks are looked up by the
// first half of their names (the whole name is checked as a block is used).
std::vector<Piece> planFromBlocks(const BlockMap& wanted, std::span<const std::uint8_t> old) {
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> where;  // name -> offset, length
    {
        const BlockMap had = cutIntoBlocks(old, wanted.cut, BlockNames::FirstHalf);
        where.reserve(had.blocks.size());
        for (const auto& b : had.blocks) where.try_emplace(firstHalf(b.hash), b.offset, b.length);
    }
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < wanted.blocks.size(); ++i) {
        const Block& b = wanted.blocks[i];
        const auto it = where.find(firstHalf(b.hash));
        // (A name found with another length is not the same block: fetched.)
        const bool have = it != where.end() && it->second.second == b.length;
        if (!have && !pieces.empty() && !pieces.back().have()) {
            pieces.back().length += b.length;
            continue;
        }
        pieces.push_back(
            {have ? it->second.first : 0, b.offset, b.length, have ? static_cast<std::uint32_t>(i) : Piece::kMissing});
    }
    pieces.shrink_to_fit();
    return pieces;
}

// A package is built from blocks by one download at a time: a hostile map
// costs its plan once, not once per download (the others download whole).
std::mutex gBuildingFromBlocks;

// One build of a package from blocks.
class BlockBuild {
public:
    using Clock = std::chrono::steady_clock;

    explicit BlockBuild(PackageTransfer& transfer) : t_(transfer) {}

    Result<bool> run() {
        if (!t_.ctx.differentialBase || !t_.hasNoRangeHeaders()) return false;
        const auto base = t_.ctx.differentialBase();
        if (!base) return false;
        std::unique_lock building(gBuildingFromBlocks, std::try_to_lock);
        if (!building.owns_lock()) {
            t_.note("update: another download is being built from blocks: downloading this one whole");
            return false;
        }
        auto map = fetchMap();
        if (!map) return false;
        // Read, not mapped: a file that is cut while it is read is a fault here, not a signal.
        auto old = readWholeFile(*base, kMaxOldFileBytes);
        if (!old) return false;
        const auto cutStart = Clock::now();
        const std::vector<Piece> pieces = planFromBlocks(*map, old->span());
        const double cutSeconds = std::chrono::duration<double>(Clock::now() - cutStart).count();
        std::uint64_t missing = 0;
        std::size_t ranges = 0;
        for (const auto& p : pieces)
            if (!p.have()) missing += p.length, ++ranges;
        // Most of it missing: one plain transfer costs less than many ranges.
        if (missing * 5 > map->fileLength * 4) return false;

        auto built = build(*map, pieces, old->span());
        if (built) built = t_.flushAndVerify();
        if (!built) {
            if (fatal_) return fail(*fatal_);
            t_.note("update: the package could not be built from blocks (" + built.error() + "): downloading it whole");
            t_.startOver();
            return false;
        }
        t_.note("update: " + std::to_string(map->fileLength) + " bytes built from blocks: " + std::to_string(missing) +
                " fetched in " + std::to_string(ranges) + " ranges, " + std::to_string(map->fileLength - missing) +
                " copied from " + pathText(*base) + " (cut in " + std::to_string(static_cast<int>(cutSeconds * 1000)) +
                " ms); block map " + std::to_string(mapBytes_) + " bytes");
        return true;
    }

private:
    // No older file larger than this is read for its blocks.
    static constexpr std::uint64_t kMaxOldFileBytes = 2ULL << 30;

    std::optional<BlockMap> fetchMap() {
        std::vector<std::uint8_t> body;
        bool tooLarge = false;
        auto head = httpGet(
            t_.request(blockMapUrl(t_.update.downloadUrl.toString())),
            [](const HttpHead& h) { return h.status == 200; },
            [&](std::span<const std::uint8_t> chunk) {
                if (body.size() + chunk.size() > kMaxBlockMapBytes) {
                    tooLarge = true;
                    throw std::runtime_error("the block map is too large");
                }
                body.insert(body.end(), chunk.begin(), chunk.end());
            });
        if (!head || head->status != 200 || tooLarge) return std::nullopt;
        auto map = decodeBlockMap(body);
        if (!map) return std::nullopt;
        mapBytes_ = body.size();
        return std::move(*map);
    }

    // Asks the server for the package's first byte, to learn its length when
    // no range needs fetching: a map may claim any length.
    Result<void> confirmLength(std::uint64_t claimed) {
        HttpGetOptions get = t_.request(t_.update.downloadUrl.toString());
        get.headers.push_back({"Range", "bytes=0-0"});
        std::optional<std::string> fault;
        auto head = httpGet(
            get,
            [&](const HttpHead& h) {
                if (h.status == 206) {
                    const std::string* range = findHeader(h.headers, "Content-Range");
                    auto parsed = range ? parseContentRange(*range, claimed)
                                        : Result<std::pair<std::uint64_t, std::uint64_t>>(fail("no Content-Range"));
                    if (!parsed) fault = parsed.error();
                } else if (h.status == 200) {
                    const std::string* length = findHeader(h.headers, "Content-Length");
                    const auto value = length ? parseDecimal(*length) : std::nullopt;
                    if (value != claimed)
                        fault = "a package of " + (length ? *length : std::string("unknown")) + " bytes";
                } else {
                    fault = "the server answered a range request with status " + std::to_string(h.status);
                }
                return false;  // the head is all it takes
            },
            [](std::span<const std::uint8_t>) {});
        if (!head) return fail(head.error());
        if (fault) return fail("the block map does not describe the package (" + *fault + ")");
        t_.confirmed(claimed);
        return {};
    }

    // Writes the pieces in order: copied ones from `old`, the missing ones
    // from range requests of at most kRangesPerRequest ranges each. Nothing
    // is written before the server has confirmed the map's length.
    Result<void> build(const BlockMap& map, const std::vector<Piece>& pieces, std::span<const std::uint8_t> old) {
        static constexpr std::size_t kRangesPerRequest = 32;
        std::size_t next = 0;        // the first piece not yet begun
        std::uint64_t pieceEnd = 0;  // where the missing piece being written ends
        // Copies the pieces the client has up to `position` of the package.
        const auto copyUpTo = [&](std::uint64_t position) -> Result<void> {
            while (t_.package.size() < position && next < pieces.size() && pieces[next].have()) {
                if (auto end = t_.mustEnd()) {
                    fatal_ = std::move(end);
                    return fail(*fatal_);
                }
                const Piece& p = pieces[next++];
                if (p.from > old.size() || p.length > old.size() - p.from)
                    return fail("a block of the old file is not the one the map names");
                const auto block = old.subspan(static_cast<std::size_t>(p.from), static_cast<std::size_t>(p.length));
                // (Found by half its name: the whole name is checked as it is used.)
                if (!namesBlock(map.blocks[p.block].hash, block))
                    return fail("a block of the old file is not the one the map names");
                TRY(t_.append(block));
            }
            if (t_.package.size() != position) return fail("a range arrived out of order");
            return {};
        };
        std::vector<const Piece*> missing;
        for (const auto& p : pieces)
            if (!p.have()) missing.push_back(&p);
        if (missing.empty()) TRY(confirmLength(map.fileLength));
        for (std::size_t first = 0; first < missing.size(); first += kRangesPerRequest) {
            const std::size_t end = std::min(missing.size(), first + kRangesPerRequest);
            std::string ranges = "bytes=";
            for (std::size_t i = first; i < end; ++i)
                ranges += (i > first ? "," : "") + std::to_string(missing[i]->at) + "-" +
                          std::to_string(missing[i]->at + missing[i]->length - 1);
            HttpGetOptions get = t_.request(t_.update.downloadUrl.toString());
            get.headers.push_back({"Range", ranges});
            std::optional<ByteRangesReader> reader;
            std::optional<std::string> fault;
            const Piece* last = missing[end - 1];
            auto head = httpGet(
                get,
                [&](const HttpHead& h) {
                    if (h.status != 206) {
                        fault = "the server answered a range request with status " + std::to_string(h.status);
                        return false;
                    }
                    auto r = ByteRangesReader::forAnswer(h.headers, map.fileLength);
                    if (!r) fault = r.error();
                    if (r) reader.emplace(std::move(*r));
                    return reader.has_value();
                },
                [&](std::span<const std::uint8_t> chunk) {
                    auto fed = reader->feed(
                        chunk, [&](std::uint64_t position, std::span<const std::uint8_t> bytes) -> Result<void> {
                            // A range of a file of the map's length has come (the reader
                            // checks each range's total): the length is the server's.
                            t_.confirmed(map.fileLength);
                            if (t_.package.size() == pieceEnd) {  // the next missing piece begins
                                TRY(copyUpTo(position));
                                if (next >= pieces.size() || pieces[next].have() || pieces[next].at != position)
                                    return fail("a range that was not asked for");
                                pieceEnd = pieces[next].at + pieces[next].length;
                                ++next;
                            } else if (position != t_.package.size()) {
                                return fail("a range arrived out of order");
                            }
                            if (position + bytes.size() > pieceEnd) return fail("a range longer than asked for");
                            return t_.append(bytes);
                        });
                    if (!fed) {
                        fault = fed.error();
                        throw std::runtime_error(fed.error());
                    }
                    // Every part and the closing delimiter have come: what the
                    // server sends after them is not read.
                    if (reader->complete()) throw EndTransfer{};
                });
            if (fatal_) return fail(*fatal_);
            if (fault) return fail(*fault);
            if (!head) {
                if (t_.mustEnd()) fatal_ = head.error();  // (the HTTP client's own words for a time limit)
                return fail(head.error());
            }
            if (!reader || !reader->complete() || t_.package.size() != last->at + last->length)
                return fail("a range answer that ended early");
        }
        return copyUpTo(map.fileLength);
    }

    PackageTransfer& t_;
    std::size_t mapBytes_ = 0;
    std::optional<std::string> fatal_;  // ends a build from blocks without a whole download
};

}  // namespace

Result<bool> buildFromBlocks(PackageTransfer& transfer) {
    return BlockBuild(transfer).run();
}

}  // namespace solvane
