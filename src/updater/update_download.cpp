#include "updater/update_download.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "platform/os.h"
#include "updater/block_map.h"
#include "updater/byte_ranges.h"
#include "updater/http_client.h"
#include "updater/minisign.h"

namespace solvane {

void ProgressPacer::arrived(std::size_t length) {
    pending_ += length;
    const auto now = clock_();
    if (!sentAny_ || now - lastSent_ >= kInterval) send(now);
}

void ProgressPacer::flush() {
    if (pending_ > 0) send(clock_());
}

void ProgressPacer::send(std::chrono::steady_clock::time_point now) {
    emit_(pending_);
    pending_ = 0;
    sentAny_ = true;
    lastSent_ = now;
}

namespace {

// Hashes a package on a thread of its own, so that the digest overlaps the
// transfer instead of following it. The transfer's thread gathers the chunks
// into 1 MiB blocks and hands them over; when 8 blocks wait, it waits for the
// hash, so memory stays bounded however fast the link is.
class HashingThread {
public:
    explicit HashingThread(MinisignVerifier& verifier) : verifier_(verifier), thread_([this] { run(); }) {}
    HashingThread(const HashingThread&) = delete;
    HashingThread& operator=(const HashingThread&) = delete;
    ~HashingThread() { finish(); }

    // On the transfer's thread.
    void update(std::span<const std::uint8_t> chunk) {
        if (gathering_.capacity() == 0) gathering_.reserve(kBlock);
        gathering_.append(chunk);
        if (gathering_.size() >= kBlock) handOver();
    }

    // Hashes what is left and waits for the thread; the verifier is the
    // caller's again afterwards.
    void finish() {
        if (!thread_.joinable()) return;
        if (!gathering_.empty()) handOver();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    static constexpr std::size_t kBlock = 1024 * 1024;
    static constexpr std::size_t kWaiting = 8;

    void handOver() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_.size() < kWaiting; });
        waiting_.push_back(std::move(gathering_));
        gathering_ = ByteBuffer();
        if (!spare_.empty()) {  // a block the thread has hashed, used again
            gathering_ = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        changed_.notify_all();
    }

    void run() {
        ByteBuffer block;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                if (block.capacity() > 0) {
                    block.clear();
                    spare_.push_back(std::move(block));
                }
                changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
                if (waiting_.empty()) return;
                block = std::move(waiting_.front());
                waiting_.pop_front();
            }
            changed_.notify_all();
            verifier_.update(block.span());
        }
    }

    MinisignVerifier& verifier_;  // the thread's alone until `finish` returns
    ByteBuffer gathering_;        // the transfer thread's
    // Guards waiting_, spare_ and closed_; `changed_` tells both sides of a change.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ByteBuffer> waiting_;
    std::vector<ByteBuffer> spare_;
    bool closed_ = false;
    std::thread thread_;  // last: started once everything above is ready
};

// The signature's check of a package as it arrives: hashed on a thread of
// its own when the signature's form allows, started over with the package.
// A key or signature that does not decode is reported by `verify`, after the
// transfer, as the verification's own error.
class ArrivingHash {
public:
    ArrivingHash(std::string signature, std::string pubkey)
        : signature_(std::move(signature)), pubkey_(std::move(pubkey)) {
        start();
    }

    void update(std::span<const std::uint8_t> chunk) {
        if (hashing_)
            hashing_->update(chunk);
        else if (verifier_ && *verifier_)
            (*verifier_)->update(chunk);
    }
    // The package starts over from its first byte.
    void restart() {
        hashing_.reset();
        start();
    }
    // Waits for the bytes handed over so far to be hashed.
    void settle() {
        if (hashing_) hashing_->finish();
    }
    Result<void> verify(const std::filesystem::path& file) {
        settle();
        if (!*verifier_) return verifier_->takeError();
        return (*verifier_)->finish(file);
    }

private:
    void start() {
        verifier_.emplace(MinisignVerifier::create(signature_, pubkey_));
        if (*verifier_ && !(*verifier_)->needsContent()) {
            try {
                hashing_.emplace(**verifier_);
            } catch (const std::system_error&) {
                // No thread to be had: the transfer's thread hashes as well.
            }
        }
    }

    std::string signature_;
    std::string pubkey_;
    std::optional<Result<MinisignVerifier>> verifier_;
    std::optional<HashingThread> hashing_;  // after the verifier it hashes into (ends first)
};

// What a server said of the package in a whole answer (a 200): what a
// resumption asks for and checks against.
struct Representation {
    std::optional<std::uint64_t> length;  // Content-Length, when it was given and readable
    std::string validator;                // a strong ETag, else Last-Modified; empty when neither
};

Representation representationOf(const HttpHead& head) {
    const std::string* length = findHeader(head.headers, "Content-Length");
    Representation r{length ? parseDecimal(*length) : std::nullopt, {}};
    if (const std::string* tag = findHeader(head.headers, "ETag"); tag && !tag->starts_with("W/") && !tag->empty())
        r.validator = *tag;
    else if (const std::string* modified = findHeader(head.headers, "Last-Modified"))
        r.validator = *modified;
    return r;
}

// Why a 206 answer to "bytes=<from>-" cannot continue the package; nothing
// when it can: it must carry exactly the rest ("bytes <from>-<length - 1>/
// <length>") of the same representation.
std::optional<std::string> resumptionFault(const HttpHead& head, std::uint64_t from, const Representation& asked) {
    const std::string* range = findHeader(head.headers, "Content-Range");
    const std::string expected =
        "bytes " + std::to_string(from) + "-" + std::to_string(*asked.length - 1) + "/" + std::to_string(*asked.length);
    if (!range || *range != expected)
        return "the server resumed the download with other bytes than asked for (Content-Range: " +
               (range ? *range : std::string("none")) + ", asked for " + expected + ")";
    // The validator the resumption was asked with, where the answer names one of its kind.
    const std::string* named = findHeader(head.headers, asked.validator.starts_with('"') ? "ETag" : "Last-Modified");
    if (!asked.validator.empty() && named && *named != asked.validator)
        return std::string("the server resumed the download from another version of the package");
    return std::nullopt;
}

// What the page sees of a download: one Started, Progress events that count
// each byte of the package once (after a start over, the bytes already
// counted are not counted again), one Finished.
class PageEvents {
public:
    explicit PageEvents(const std::function<void(const Json&)>& send)
        : send_(send), progress_([this](std::size_t length) {
              send_(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
          }) {}

    void start(const Json& contentLength) {
        if (started_) return;
        started_ = true;
        send_(Json{{"event", "Started"}, {"data", {{"contentLength", contentLength}}}});
    }
    // The package's file has reached `size` bytes.
    void reached(std::uint64_t size) {
        if (size <= counted_) return;
        progress_.arrived(static_cast<std::size_t>(size - counted_));
        counted_ = size;
    }
    void finish() {
        progress_.flush();
        send_(Json{{"event", "Finished"}});
    }

private:
    const std::function<void(const Json&)>& send_;
    ProgressPacer progress_;
    bool started_ = false;
    std::uint64_t counted_ = 0;
};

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

// The deadline `timeout` from now; none for a limit beyond what the clock holds.
std::chrono::steady_clock::time_point deadlineAfter(std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    if (!timeout) return Clock::time_point::max();
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return *timeout >= room ? Clock::time_point::max() : now + *timeout;
}

// A download: the package written to its file, hashed, and the page told.
class PackageDownload {
public:
    using Clock = std::chrono::steady_clock;

    PackageDownload(const CheckContext& ctx, const PendingUpdate& update, std::vector<HttpHeader> headers,
                    const DownloadOptions& options, PackageFile package, PageEvents& events)
        : ctx_(ctx),
          update_(update),
          headers_(std::move(headers)),
          timeout_(options.timeout),
          deadline_(deadlineAfter(options.timeout)),
          package_(std::move(package)),
          hash_(update.signature, ctx.settings->pubkey),
          events_(events) {}

    // Builds the package from the blocks of the old file that its map names
    // and ranges of the rest; true when it is built and verified. A map that
    // is not there or not sound, an old file that cannot be read, or any
    // fault on the way leaves the file empty for a whole download (false);
    // the page's time running out or the page going ends the download (an
    // error).
    Result<bool> fromBlocks() {
        if (!ctx_.differentialBase || !hasNoRangeHeaders()) return false;
        const auto base = ctx_.differentialBase();
        if (!base) return false;
        std::unique_lock building(gBuildingFromBlocks, std::try_to_lock);
        if (!building.owns_lock()) {
            note("update: another download is being built from blocks: downloading this one whole");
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
        if (built) built = flushAndVerify();
        if (!built) {
            if (fatal_) return fail(*fatal_);
            note("update: the package could not be built from blocks (" + built.error() + "): downloading it whole");
            startOver();
            return false;
        }
        note("update: " + std::to_string(map->fileLength) + " bytes built from blocks: " + std::to_string(missing) +
             " fetched in " + std::to_string(ranges) + " ranges, " + std::to_string(map->fileLength - missing) +
             " copied from " + pathText(*base) + " (cut in " + std::to_string(static_cast<int>(cutSeconds * 1000)) +
             " ms); block map " + std::to_string(mapBytes_) + " bytes");
        return true;
    }

    // The whole package in one transfer, resumed when it is cut short.
    Result<void> whole();

    Result<PackageFile> finishBuilt() {
        TRY(package_.finish());
        events_.finish();
        return std::move(package_);
    }
    Result<PackageFile> finishWhole() {
        hash_.settle();
        TRY(package_.finish());
        events_.finish();
        TRY(hash_.verify(package_.path()));
        return std::move(package_);
    }

private:
    // No older file larger than this is read for its blocks.
    static constexpr std::uint64_t kMaxOldFileBytes = 2ULL << 30;

    bool hasNoRangeHeaders() const { return !hasHeader(headers_, "Range") && !hasHeader(headers_, "If-Range"); }

    void note(const std::string& text) const {
        if (ctx_.note) ctx_.note(text);
    }

    bool cancelled() const { return ctx_.cancelled && ctx_.cancelled(); }

    // Why the download must end now, whatever else it could try: the page
    // has gone, or its time is over.
    std::optional<std::string> mustEnd() const {
        if (cancelled()) return std::string(kCancelledText);
        if (timeout_ && Clock::now() >= deadline_)
            return "Operation timed out after " + std::to_string(timeout_->count()) + " milliseconds";
        return std::nullopt;
    }

    // Waits `pause`; false when the page went meanwhile.
    bool pauseFor(std::chrono::milliseconds pause) const {
        const auto until = Clock::now() + pause;
        while (Clock::now() < until) {
            if (cancelled()) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
        }
        return !cancelled();
    }

    HttpGetOptions request(std::string url) const {
        HttpGetOptions get{std::move(url),
                           headers_,
                           std::nullopt,
                           update_.proxy,
                           ctx_.settings->dangerousAcceptInvalidCerts,
                           ctx_.settings->dangerousAcceptInvalidHostnames,
                           ctx_.caFile,
                           ctx_.stallLimit,
                           ctx_.cancelled};
        if (timeout_)
            get.timeout = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
        return get;
    }

    std::optional<BlockMap> fetchMap() {
        std::vector<std::uint8_t> body;
        bool tooLarge = false;
        auto head = httpGet(
            request(blockMapUrl(update_.downloadUrl.toString())), [](const HttpHead& h) { return h.status == 200; },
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

    // The server has shown that the package is `length` bytes long: the page
    // learns it, and nothing is written past it.
    void confirmed(std::uint64_t length) {
        if (length_) return;
        length_ = length;
        events_.start(length);
    }

    // Asks the server for the package's first byte, to learn its length when
    // no range needs fetching: a map may claim any length.
    Result<void> confirmLength(std::uint64_t claimed) {
        HttpGetOptions get = request(update_.downloadUrl.toString());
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
        confirmed(claimed);
        return {};
    }

    Result<void> append(std::span<const std::uint8_t> bytes) {
        if (length_ && package_.size() + bytes.size() > *length_)
            return fail("more bytes than the package's " + std::to_string(*length_));
        TRY(package_.append(bytes));
        hash_.update(bytes);
        events_.reached(package_.size());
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
            while (package_.size() < position && next < pieces.size() && pieces[next].have()) {
                if (auto end = mustEnd()) {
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
                TRY(append(block));
            }
            if (package_.size() != position) return fail("a range arrived out of order");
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
            HttpGetOptions get = request(update_.downloadUrl.toString());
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
                            confirmed(map.fileLength);
                            if (package_.size() == pieceEnd) {  // the next missing piece begins
                                TRY(copyUpTo(position));
                                if (next >= pieces.size() || pieces[next].have() || pieces[next].at != position)
                                    return fail("a range that was not asked for");
                                pieceEnd = pieces[next].at + pieces[next].length;
                                ++next;
                            } else if (position != package_.size()) {
                                return fail("a range arrived out of order");
                            }
                            if (position + bytes.size() > pieceEnd) return fail("a range longer than asked for");
                            return append(bytes);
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
                if (mustEnd()) fatal_ = head.error();  // (the HTTP client's own words for a time limit)
                return fail(head.error());
            }
            if (!reader || !reader->complete() || package_.size() != last->at + last->length)
                return fail("a range answer that ended early");
        }
        return copyUpTo(map.fileLength);
    }

    Result<void> flushAndVerify() {
        TRY(package_.flush());
        return hash_.verify(package_.path());
    }

    // Empties the file and the hash for a whole download.
    void startOver() {
        if (package_.restart()) hash_.restart();
        length_.reset();
    }

    const CheckContext& ctx_;
    const PendingUpdate& update_;
    const std::vector<HttpHeader> headers_;
    const std::optional<std::chrono::milliseconds> timeout_;  // the page's, for all of it
    const Clock::time_point deadline_;
    PackageFile package_;
    ArrivingHash hash_;
    PageEvents& events_;
    std::size_t mapBytes_ = 0;
    std::optional<std::uint64_t> length_;  // what the server confirmed of a package built from blocks
    std::optional<std::string> fatal_;     // ends a build from blocks without a whole download
};

Result<void> PackageDownload::whole() {
    // A page that asks for a range itself gets exactly what it asked for.
    const bool resumable = hasNoRangeHeaders();
    Json contentLength = nullptr;      // the first answer's, for Started
    Representation current;            // of the answer the file's bytes come from
    std::optional<std::string> fatal;  // ends the download at once, resumable or not
    for (int attempt = 0;; ++attempt) {
        const bool resuming = attempt > 0;
        const std::uint64_t from = package_.size();
        HttpGetOptions get = request(update_.downloadUrl.toString());
        if (resuming) {
            get.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
            if (!current.validator.empty()) get.headers.push_back({"If-Range", current.validator});
        }
        auto head = httpGet(
            get,
            [&](const HttpHead& h) {
                if (h.status < 200 || h.status > 299) return false;
                if (!resuming) {
                    // (After a package that could not be built from blocks, the file is empty again.)
                    current = representationOf(h);
                    if (current.length) contentLength = *current.length;
                    return true;
                }
                if (h.status == 206) {
                    fatal = resumptionFault(h, from, current);
                    return !fatal;
                }
                if (h.status != 200) {
                    fatal = "the server answered a resumed download with status " + std::to_string(h.status) + " " +
                            h.reason;
                    return false;
                }
                // The whole package again: the server does not send ranges,
                // or the package changed since. The file starts over.
                if (auto emptied = package_.restart(); !emptied) {
                    fatal = emptied.error();
                    return false;
                }
                hash_.restart();
                current = representationOf(h);
                return true;
            },
            [&](std::span<const std::uint8_t> chunk) {
                events_.start(contentLength);
                if (auto written = append(chunk); !written) {
                    fatal = written.error();
                    throw std::runtime_error(written.error());
                }
            });
        if (fatal) return fail(*fatal);
        if (!head && cancelled()) return fail(std::string(kCancelledText));
        const bool answered = head && head->status >= 200 && head->status <= 299;
        // An answer that ended complete by its own measure but short of the
        // package's length is a transfer cut short too.
        const bool endedShort = answered && current.length && package_.size() < *current.length;
        if (answered && !endedShort) return {};
        std::string failure =
            endedShort ? "the server ended the download after " + std::to_string(package_.size()) + " of " +
                             std::to_string(*current.length) + " bytes"
            : head ? "`Download request failed with status: " + std::to_string(head->status) + " " + head->reason + "`"
                   : head.error();
        // Resumed when the server named the package's length and the
        // transfer ended short of it (cut, stalled, or a server error in
        // answer to a resumption), while attempts and time are left.
        const bool cutShort = !head || (resuming && head->status >= 500) || endedShort;
        const auto pause = ctx_.resume.firstPause * (1LL << std::min(attempt, 16));
        if (!resumable || !cutShort || !current.length || package_.size() >= *current.length ||
            attempt + 1 >= ctx_.resume.attempts || (timeout_ && Clock::now() + pause >= deadline_))
            return fail(std::move(failure));
        if (!pauseFor(pause)) return fail(std::string(kCancelledText));
    }
}

}  // namespace

Result<PackageFile> downloadAndVerify(const CheckContext& ctx, const PendingUpdate& update,
                                      const DownloadOptions& options,
                                      const std::function<void(const Json&)>& sendEvent) {
    std::vector<HttpHeader> headers = update.headers;
    if (options.headers) {
        headers.clear();  // replaces the check's headers; a name given twice is sent twice
        for (const auto& [name, value] : *options.headers) {
            TRY(validateHeader(name, value));
            headers.push_back({name, value});
        }
    }
    if (!hasHeader(headers, "Accept")) headers.push_back({"Accept", "application/octet-stream"});

    // The package goes to a file of its own as it arrives (removed again
    // unless the download succeeds and is verified).
    auto& os = platform::os();
    PackageFile package = TRY(PackageFile::create(ctx.downloadRoot.empty() ? os.tempDir() : ctx.downloadRoot,
                                                  update.appName, update.version, systemRandomBytes()));
    PageEvents events(sendEvent);
    PackageDownload download(ctx, update, std::move(headers), options, std::move(package), events);
    if (TRY(download.fromBlocks())) return download.finishBuilt();
    TRY(download.whole());
    return download.finishWhole();
}

}  // namespace solvane
