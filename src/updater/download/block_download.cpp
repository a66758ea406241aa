// A package built from the blocks of an older file (block_download.h): the
// plan of which blocks the older file has, the build that fetches the rest
// (range_fetch.h), checks and places the older file's blocks, and hashes the
// whole for the signature on a thread of its own as the pieces come.
#include "updater/download/block_download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/file_io.h"
#include "base/text.h"
#include "updater/download/block_map.h"
#include "updater/download/range_fetch.h"
#include "updater/net/byte_ranges.h"
#include "updater/net/http_client.h"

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
        // (A map of a package above the limit: the whole download refuses it.)
        if (!map || map->fileLength > t_.ctx.maxPackageBytes) return false;
        // The older file is copied by the system into the download's own
        // folder and mapped there: no other program changes the copy while
        // it is read (a copy taken while the original changed only has
        // blocks that fail their names), and a copy costs far less than
        // reading the file into fresh memory.
        std::error_code error;
        const auto oldSize = std::filesystem::file_size(*base, error);
        if (error || oldSize > kMaxOldFileBytes) return false;
        const RemovedCopy copy{t_.package.folder() / "older"};  // (declared first: it goes after its mapping)
        if (!std::filesystem::copy_file(*base, copy.path, error) || error) return false;
        auto old = platform::MappedFile::open(copy.path);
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
        std::string how = std::to_string(ranges_.severalRangeRequests()) + " of several ranges";
        if (const std::size_t singles = ranges_.singleRangeRequests(); singles > 0)
            how +=
                ", " + std::to_string(singles) + " of one" + (ranges_.refusal() ? " (" + *ranges_.refusal() + ")" : "");
        t_.note("update: " + std::to_string(map->fileLength) + " bytes built from blocks: " + std::to_string(missing) +
                " fetched in " + std::to_string(ranges) + " ranges (requests: " + how + "), " +
                std::to_string(map->fileLength - missing) + " copied from " + pathText(*base) + " (cut in " +
                std::to_string(static_cast<int>(cutSeconds * 1000)) + " ms); block map " + std::to_string(mapBytes_) +
                " bytes");
        return true;
    }

private:
    // The copy of the older file, removed as the build ends, so that a whole
    // download after it does not keep it.
    struct RemovedCopy {
        std::filesystem::path path;
        ~RemovedCopy() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    };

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
        get.http1 = true;  // (only its head is read)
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

    // Builds the package in its file: the missing pieces fetched (in any
    // order the server sends them), then the pieces the client has, each
    // checked against its whole name and copied from `old`. Meanwhile a
    // thread of its own hashes the package for its signature in order (the
    // client's pieces from `old`, the fetched ones read back as they arrive):
    // the signature's hash, the longest of the tasks, starts once the plan is
    // made and runs beside all the others. Nothing is written before the
    // server has confirmed the map's length.
    Result<void> build(const BlockMap& map, const std::vector<Piece>& pieces, std::span<const std::uint8_t> old) {
        std::vector<ByteSpan> wanted;
        for (const auto& p : pieces)
            if (!p.have()) wanted.push_back({p.at, p.at + p.length});
        if (wanted.empty()) TRY(confirmLength(map.fileLength));
        Coverage coverage(std::move(wanted));
        t_.hash.restart(ArrivingHash::On::CallersThread);
        Result<void> hashed = fail("not hashed");
        std::thread inOrder;
        try {
            inOrder = std::thread([&] { hashed = hashInOrder(pieces, old, coverage); });
        } catch (const std::system_error&) {
            // No thread to be had: hashed after the fetch, on this one.
        }
        auto built =
            ranges_.fetch(map.fileLength, coverage, [&](std::uint64_t position, std::span<const std::uint8_t> bytes) {
                return arrived(map, position, bytes, coverage);
            });
        fatal_ = ranges_.fatal();
        {
            const std::lock_guard held(lock_);
            fetchOver_ = true;
        }
        arrivedOrOver_.notify_all();
        if (inOrder.joinable()) {
            // The client's pieces are checked and placed while the hash goes on.
            if (built) built = placeOwnPieces(map, pieces, old);
            if (!built) giveUp_ = true;
            inOrder.join();
        } else if (built) {
            hashed = hashInOrder(pieces, old, coverage);
            if (hashed) built = placeOwnPieces(map, pieces, old);
        }
        TRY(built);
        TRY(hashed);
        if (t_.package.size() != map.fileLength) return fail("a range answer that ended early");
        return {};
    }

    // The pieces the client has, each checked against the rest of its name
    // (it was found by half of it) and written where it belongs.
    Result<void> placeOwnPieces(const BlockMap& map, const std::vector<Piece>& pieces,
                                std::span<const std::uint8_t> old) {
        for (const Piece& p : pieces) {
            if (!p.have()) continue;
            if (auto end = t_.mustEnd()) {
                fatal_ = std::move(end);
                return fail(*fatal_);
            }
            const auto block = ownBlock(p, old);
            if (!block || !namesFoundBlock(map.blocks[p.block].hash, *block))
                return fail("a block of the old file is not the one the map names");
            TRY(t_.package.writeAt(p.at, *block));
            placed(p.length);
        }
        return {};
    }

    // The bytes of a piece the client has, in `old`.
    static std::optional<std::span<const std::uint8_t>> ownBlock(const Piece& p, std::span<const std::uint8_t> old) {
        if (p.from > old.size() || p.length > old.size() - p.from) return std::nullopt;
        return old.subspan(static_cast<std::size_t>(p.from), static_cast<std::size_t>(p.length));
    }

    // The package to the signature's hash, piece by piece in order: a
    // client's piece from `old` (its name is checked as it is placed), a
    // fetched one once it has arrived (read back from the file). Stops when
    // the build has given up, or the fetch is over without the piece it
    // waits for.
    Result<void> hashInOrder(const std::vector<Piece>& pieces, std::span<const std::uint8_t> old,
                             const Coverage& coverage) {
        for (const Piece& p : pieces) {
            if (giveUp_) return fail("the build gave up");
            if (!p.have()) {
                std::unique_lock held(lock_);
                arrivedOrOver_.wait(held, [&] { return fetchOver_ || coverage.holds({p.at, p.at + p.length}); });
                if (!coverage.holds({p.at, p.at + p.length})) return fail("a range answer that ended early");
                held.unlock();
                TRY(t_.package.readBack(p.at, p.length,
                                        [&](std::span<const std::uint8_t> bytes) { t_.hash.update(bytes); }));
                continue;
            }
            const auto block = ownBlock(p, old);
            if (!block) return fail("a block of the old file is not the one the map names");
            t_.hash.update(*block);
        }
        return {};
    }

    // Bytes of the package at `position`, from any answer:
    // written where they belong, and counted once for the page.
    Result<void> arrived(const BlockMap& map, std::uint64_t position, std::span<const std::uint8_t> bytes,
                         Coverage& coverage) {
        const std::lock_guard held(lock_);
        // A range of a file of the map's length has come (the reader checks
        // each range's total): the length is the server's.
        t_.confirmed(map.fileLength);
        TRY(t_.package.writeAt(position, bytes));
        // (Flushed, for the hash that reads it back once its piece is whole.)
        TRY(t_.package.flush());
        placed(coverage.arrived(position, position + bytes.size()));
        arrivedOrOver_.notify_all();
        return {};
    }

    // `count` more bytes of the package are in place.
    void placed(std::uint64_t count) {
        placed_ += count;
        t_.events.reached(placed_);
    }

    PackageTransfer& t_;
    RangeFetch ranges_{t_};
    // The file, the coverage and the page's events while ranges arrive, and fetchOver_.
    std::mutex lock_;
    std::condition_variable arrivedOrOver_;  // bytes arrived, or the fetch is over
    bool fetchOver_ = false;
    std::atomic<bool> giveUp_ = false;  // the build failed: the hash stops at its next piece
    std::uint64_t placed_ = 0;          // bytes of the package in place, for the page (under lock_ while fetching)
    std::size_t mapBytes_ = 0;
    std::optional<std::string> fatal_;  // ends a build from blocks without a whole download
};

}  // namespace

Result<bool> buildFromBlocks(PackageTransfer& transfer) {
    return BlockBuild(transfer).run();
}

}  // namespace solvane
