// The download of an update against real loopback servers
// (update_servers.h): events and verification, resumption, packages built
// from blocks, hostile maps, servers that stall, pages that go.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "update_servers.h"
#include "updater/download/block_map.h"
#include "updater/download/package_transfer.h"
#include "updater/download/update_download.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

// A hostile map at the size limit: 838,000 blocks of 256 bytes, each one
// `older` has, claiming about 215 MB whatever the package is.
BlockMap mapOfTinyBlocksOf(const std::vector<std::uint8_t>& older) {
    const BlockCut tiny{.minimum = 256, .maximum = 256, .gearBits = 8};
    const BlockMap olderTiny = cutIntoBlocks(older, tiny);
    BlockMap map{tiny, 0, {}};
    for (std::uint32_t i = 0; i < 838000; ++i) {
        const Block& b = olderTiny.blocks[i % (olderTiny.blocks.size() - 1)];
        map.blocks.push_back({map.fileLength, b.length, b.hash});
        map.fileLength += b.length;
    }
    return map;
}

// Publishes `bytes` as `name` on the servers, with `map` as its block map
// (none when there is none), signed with the test key (with the trusted
// comment `comment` when given); the signature.
std::string publishSigned(const std::string& name, const std::vector<std::uint8_t>& bytes,
                          const std::optional<BlockMap>& map, const std::string& comment = "") {
    const auto& dir = servers().dir.path();
    writeFile(dir / name, bytes);
    if (map) writeFile(dir / (name + ".blockmap"), encodeBlockMap(*map));
    EXPECT_EQ(runCommand("cd " + dir.string() + " && minisign -S -s k.key -m " + name +
                         (comment.empty() ? "" : " -t '" + comment + "'"))
                  .status,
              0);
    return b64File(dir / (name + ".minisig"));
}

// The checker's downloads go to `folder` and are built from the blocks of
// <folder>/older.
void buildFromOlderIn(Checker& checker, const fs::path& folder) {
    checker.download.downloadRoot = folder;
    checker.download.differentialBase = [folder] { return std::optional(folder / "older"); };
}

// A release of 600,000 bytes published as `name` with its map, and a
// checker whose downloads build it from an older file with eight changes far
// apart (eight ranges to fetch); what the downloads note.
struct EightRangesApart {
    EightRangesApart(const std::string& name, std::uint64_t seed) : release(noise(600000, seed)) {
        auto older = release;
        for (std::size_t spot = 0; spot < 8; ++spot)
            for (std::size_t i = spot * 70000 + 20000; i < spot * 70000 + 20100; ++i) older[i] ^= 0xFF;
        writeFile(downloads.path() / "older", older);
        signature = publishSigned(name, release, cutIntoBlocks(release));
        buildFromOlderIn(checker, downloads.path());
        checker.download.note = [this](const std::string& line) { notes.push_back(line); };
    }
    EightRangesApart(const EightRangesApart&) = delete;
    EightRangesApart& operator=(const EightRangesApart&) = delete;

    const std::vector<std::uint8_t> release;
    const TempDir downloads;
    std::string signature;
    Checker checker{{}};
    std::vector<std::string> notes;
};

}  // namespace

TEST(UpdateDownload, EventsStatusAndVerification) {
    auto& s = servers();
    Checker checker({});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    const auto run = [&](const std::string& url, const std::string& sig, DownloadOptions options = {}) {
        std::vector<Json> events;
        const std::size_t held = leftIn(downloads.path()).size();
        PendingUpdate update = pendingFor(url, sig);
        update.appName = "Solvane";
        update.version = "1.0.24";
        auto r = downloadAndVerify(checker.download, update, options, [&](const Json& e) { events.push_back(e); });
        // A failed or refused download leaves nothing behind.
        EXPECT_EQ(leftIn(downloads.path()).size(), held + (r ? 1 : 0)) << (r ? "" : r.error());
        return std::make_pair(std::move(r), events);
    };

    auto [ok, events] = run(s.url("package.exe"), s.signature);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(readFile(ok->path()), s.package);
    EXPECT_EQ(ok->size(), s.package.size());
    {
        // The package is in a folder of its own, for its owner only, while it is held.
        const auto names = leftIn(downloads.path());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with("Solvane-1.0.24-download-")) << names[0];
        EXPECT_EQ(std::filesystem::status(ok->folder()).permissions(), std::filesystem::perms::owner_all);
        auto mapped = ok->map();
        ASSERT_TRUE(mapped.ok()) << mapped.error();
        EXPECT_TRUE(std::equal(s.package.begin(), s.package.end(), mapped->span().begin(), mapped->span().end()));
    }
    expectOneWholeTransfer(events, s.package.size());
    const Json requests = s.log();
    const Json& request = requests.back();
    EXPECT_EQ(request["headers"]["Accept"], "application/octet-stream");
    EXPECT_EQ(request["headers"]["User-Agent"], "solvane-updater/1.0.23");

    // What the verified signature says of the key the release moves the clients to goes with the package.
    EXPECT_EQ(ok->signedNextKey(), std::nullopt);
    const std::string moving =
        publishSigned("moving.exe", s.package, std::nullopt, "timestamp:1\tfile:moving.exe\tnext-key:TkVXIEtFWQ==");
    auto [moved, movedEvents] = run(s.url("moving.exe"), moving);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->signedNextKey(), std::optional<std::string>("TkVXIEtFWQ=="));

    auto [noLength, noLengthEvents] = run(s.url("nolength/package.exe"), s.signature);
    EXPECT_TRUE(noLength.ok()) << noLength.error();
    EXPECT_EQ(noLengthEvents.front().dump(), R"({"event":"Started","data":{"contentLength":null}})");

    auto [empty, emptyEvents] = run(s.url("empty.exe"), s.emptySignature);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_TRUE(empty->map()->span().empty());
    ASSERT_EQ(emptyEvents.size(), 1u);
    EXPECT_EQ(emptyEvents[0].dump(), R"({"event":"Finished"})");

    auto [missing, missingEvents] = run(s.url("nothing.exe"), s.signature);
    EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");
    EXPECT_TRUE(missingEvents.empty());
    auto [odd, oddEvents] = run(s.url("status/599"), s.signature);
    EXPECT_EQ(odd.error(), "`Download request failed with status: 599 <unknown status code>`");

    auto [cut, cutEvents] = run(s.url("cut/package.exe"), s.signature);
    ASSERT_FALSE(cut.ok());
    for (const auto& e : cutEvents) EXPECT_NE(e["event"], "Finished") << cut.error();

    auto [wrong, wrongEvents] = run(s.url("package.exe"), s.emptySignature);
    EXPECT_EQ(wrong.error(), "The signature verification failed");
    EXPECT_EQ(wrongEvents.back().dump(), R"({"event":"Finished"})");  // finished, then refused

    auto [selfSigned, selfEvents] = run(s.url("package.exe", "selfsigned"), s.signature);
    EXPECT_FALSE(selfSigned.ok());
    EXPECT_TRUE(selfEvents.empty());

    DownloadOptions headers;
    headers.headers =
        std::vector<std::pair<std::string, std::string>>{{"Accept", "*/*"}, {"X-Twice", "1"}, {"X-Twice", "2"}};
    auto [custom, customEvents] = run(s.url("package.exe"), s.signature, headers);
    EXPECT_TRUE(custom.ok());
    EXPECT_EQ(s.log().back()["headers"]["Accept"], "*/*");
    // The raw header lines: a name given twice is sent twice.
    const Json lines = s.log().back()["header_lines"];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Json("X-Twice: 1")), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Json("X-Twice: 2")), 1);

    DownloadOptions quick;
    quick.timeout = std::chrono::milliseconds(500);
    auto [slow, slowEvents] = run(s.url("sleep/3000/package.exe"), s.signature, quick);
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

    // Each package goes with its holder.
    ok = fail("released");
    noLength = fail("released");
    empty = fail("released");
    custom = fail("released");
    moved = fail("released");
    EXPECT_TRUE(leftIn(downloads.path()).empty());

    // A folder that cannot be written is the download's error, before any event.
    checker.download.downloadRoot = downloads.path() / "missing";
    auto [nowhere, nowhereEvents] = run(s.url("package.exe"), s.signature);
    EXPECT_EQ(nowhere.error().rfind("No such file or directory (os error 2)", 0), 0u) << nowhere.error();
    EXPECT_TRUE(nowhereEvents.empty());
}

TEST(UpdateDownload, ServersThatSendTooMuchOrStall) {
    auto& s = servers();
    Checker checker({});
    checker.download.stallLimit = std::chrono::seconds(1);
    checker.download.resume = {2, std::chrono::milliseconds(10)};  // one resumption, stalled again
    const auto run = [&](const std::string& url) {
        std::vector<Json> events;
        auto r = downloadAndVerify(checker.download, pendingFor(url, s.signature), {},
                                   [&](const Json& e) { events.push_back(e); });
        return std::make_pair(std::move(r), events);
    };
    // Bytes beyond the announced length are not part of the package.
    auto [overlong, overlongEvents] = run(s.url("overlong/package.exe"));
    ASSERT_TRUE(overlong.ok()) << overlong.error();
    EXPECT_EQ(readFile(overlong->path()), s.package);
    EXPECT_EQ(overlongEvents.back().dump(), R"({"event":"Finished"})");

    // A server that stops sending mid-body, with no time limit given, ends in
    // an error instead of holding the command forever.
    // (The HTTP client averages the speed over a few seconds: it gives up
    // some seconds after the limit.)
    auto [stalled, stalledEvents] = run(s.url("stall/20000/package.exe"));
    ASSERT_FALSE(stalled.ok());
    EXPECT_NE(stalled.error().find("too slow"), std::string::npos) << stalled.error();
    for (const auto& e : stalledEvents) EXPECT_NE(e["event"], "Finished");
    // A stall is ordinary slowness below the limit: a pause shorter than it passes.
    checker.download.stallLimit = std::chrono::seconds(5);
    auto [paused, pausedEvents] = run(s.url("stall/1500/package.exe"));
    EXPECT_TRUE(paused.ok()) << paused.error();
}

TEST(UpdateDownload, ResumesWhatWasCutShort) {
    auto& s = servers();
    Checker checker({});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    struct Case {
        std::string scenario;
        int percent;
        std::string error;     // empty: the package arrives whole and verified
        std::size_t requests;  // how many the server saw
        std::string range;     // of the second request
        std::string ifRange;   // of the second request
    };
    const std::string modified = "Wed, 09 Dec 2026 10:00:00 GMT";
    const std::vector<Case> cases = {
        {"ranges", 30, "", 2, "bytes=60000-", "\"v1\""},
        {"ranges", 90, "", 2, "bytes=180000-", "\"v1\""},
        {"last-modified", 50, "", 2, "bytes=100000-", modified},
        // A server without ranges, or a package that changed, starts the file over.
        {"no-ranges", 50, "", 2, "bytes=100000-", ""},
        {"changed", 50, "", 2, "bytes=100000-", "\"v1\""},
        {"busy", 50, "", 3, "bytes=100000-", "\"v1\""},
        {"wrong-range", 50,
         "the server resumed the download with other bytes than asked for (Content-Range: bytes 0-199999/200000, "
         "asked for bytes 100000-199999/200000)",
         2, "bytes=100000-", "\"v1\""},
        // Every attempt cut: the error is the last one's, as without resuming.
        {"cut-again", 50, "transfer closed with", 5, "bytes=100000-", "\"v1\""},
        // A 206 complete by its own length, short of the package's: resumed again.
        {"short", 50, "", 3, "bytes=100000-", "\"v1\""},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + " at " + std::to_string(c.percent) + " %");
        const std::string path =
            "resume/" + c.scenario + "/" + std::to_string(c.percent) + "/package.exe?" + std::to_string(++run);
        std::vector<Json> events;
        auto r = downloadAndVerify(checker.download, pendingFor(s.url(path), s.signature), {},
                                   [&](const Json& e) { events.push_back(e); });
        EXPECT_EQ(leftIn(downloads.path()).size(), r ? 1u : 0u);  // the package held, or nothing
        std::vector<Json> requests;
        for (const auto& request : s.log())
            if (request["path"] == "/" + path) requests.push_back(request);
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_FALSE(requests[0]["headers"].contains("Range"));
        EXPECT_EQ(requests[1]["headers"].value("Range", ""), c.range);
        EXPECT_EQ(requests[1]["headers"].value("If-Range", ""), c.ifRange);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            for (const auto& e : events) EXPECT_NE(e["event"], "Finished");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), s.package);
        expectOneWholeTransfer(events, s.package.size());
    }

    // No resumption beyond the page's time, nor of a range the page asked for itself.
    checker.download.resume.firstPause = std::chrono::milliseconds(5000);
    DownloadOptions timed;
    timed.timeout = std::chrono::milliseconds(3000);
    DownloadOptions ranged;
    ranged.headers = std::vector<std::pair<std::string, std::string>>{{"Range", "bytes=0-"}};
    for (const auto& options : {timed, ranged}) {
        const std::string path = "resume/ranges/50/package.exe?" + std::to_string(++run);
        auto r = downloadAndVerify(checker.download, pendingFor(s.url(path), s.signature), options, [](const Json&) {});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("transfer closed with"), std::string::npos) << r.error();
        std::size_t requests = 0;
        for (const auto& request : s.log()) requests += request["path"] == "/" + path;
        EXPECT_EQ(requests, 1u);
    }
}

TEST(UpdateDownload, BuildsFromTheBlocksItHas) {
    auto& s = servers();
    // A release of noise, signed, and an older version of it with blocks
    // inserted, removed and changed (what this system keeps of the last one).
    const std::vector<std::uint8_t> release = noise(600000, 99);
    auto older = release;
    older.insert(older.begin() + 100000, 3000, 0x11);
    older.erase(older.begin() + 300000, older.begin() + 304000);
    for (std::size_t i = 500000; i < 500100; ++i) older[i] ^= 0xFF;
    const TempDir downloads;
    writeFile(downloads.path() / "older", older);
    const BlockMap good = cutIntoBlocks(release);
    // A forged map: its second block claims the hash of one the older file has
    // elsewhere, so the built file is wrong and fails its signature.
    BlockMap forged = good;
    const BlockMap olderMap = cutIntoBlocks(older);
    forged.blocks[1].hash = olderMap.blocks[20].hash;
    forged.blocks[1].length = olderMap.blocks[20].length;
    forged.blocks[2].length += good.blocks[1].length - olderMap.blocks[20].length;
    for (std::size_t i = 2; i < forged.blocks.size(); ++i)
        forged.blocks[i].offset = forged.blocks[i - 1].offset + forged.blocks[i - 1].length;
    // Another: its second block has the first half of the name of one the
    // older file has, and not the second (found, then not taken).
    BlockMap halfForged = forged;
    halfForged.blocks[1].hash[15] ^= 1;
    BlockMap unsound = good;
    unsound.fileLength += 1;  // its blocks do not add up: no map at all
    // A map that lies about the package's length (about 215 MB claimed for 600,000 bytes).
    publishSigned("lying.exe", release, mapOfTinyBlocksOf(older));
    publishSigned("built.exe", release, good);
    publishSigned("forged.exe", release, forged);
    publishSigned("half-forged.exe", release, halfForged);
    publishSigned("unsound.exe", release, unsound);
    publishSigned("unmapped.exe", release, std::nullopt);

    Checker checker({});
    buildFromOlderIn(checker, downloads.path());
    std::vector<std::string> notes;
    checker.download.note = [&](const std::string& line) { notes.push_back(line); };
    struct Case {
        std::string path;
        bool fromBlocks;  // built from blocks, or downloaded whole
        std::string note;
    };
    // (A page's time limit that none of them needs: a download that reads on
    // after its last range fails it.)
    DownloadOptions timed;
    timed.timeout = std::chrono::milliseconds(20000);
    for (const Case& c : std::vector<Case>{{"built.exe", true, "600000 bytes built from blocks"},
                                           {"forged.exe", false, "could not be built from blocks"},
                                           {"half-forged.exe", false, "is not the one the map names"},
                                           {"unsound.exe", false, ""},
                                           {"unmapped.exe", false, ""},
                                           // Its claimed length is asked of the server before anything is written.
                                           {"lying.exe", false,
                                            "the block map does not describe the package (a range of a file of "
                                            "another length: bytes 0-0/600000)"},
                                           // A minute of bytes after the close delimiter are not read.
                                           {"flood/built.exe", true, "600000 bytes built from blocks"}}) {
        SCOPED_TRACE(c.path);
        const std::string file = fs::path(c.path).filename();
        notes.clear();
        const std::size_t before = s.log().size();
        std::vector<Json> events;
        auto r = downloadAndVerify(checker.download, pendingFor(s.url(c.path), b64File(s.dir / (file + ".minisig"))),
                                   timed, [&](const Json& e) { events.push_back(e); });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), release);  // verified against the signature over the whole file
        // The copy of the older file the blocks came from goes as the build ends.
        EXPECT_EQ(std::distance(fs::directory_iterator(r->path().parent_path()), fs::directory_iterator()), 1);
        expectOneWholeTransfer(events, release.size());
        const Json log = s.log();
        std::vector<Json> requests(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0]["path"], "/" + c.path + ".blockmap");
        if (c.note.empty()) {
            EXPECT_TRUE(notes.empty());
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
        }
        if (!c.fromBlocks) {
            EXPECT_FALSE(requests.back()["headers"].contains("Range"));  // then one whole download
            continue;
        }
        // The blocks the older file lacks, a few ranges in one request; the rest copied.
        ASSERT_EQ(requests.size(), 2u);
        const std::string ranges = requests[1]["headers"]["Range"];
        EXPECT_TRUE(ranges.starts_with("bytes=")) << ranges;
        std::uint64_t fetched = 0;
        std::size_t count = 0;
        for (std::string_view rest = std::string_view(ranges).substr(6); !rest.empty(); ++count) {
            const auto comma = rest.find(',');
            const auto item = rest.substr(0, comma);
            const auto dash = item.find('-');
            fetched +=
                std::stoull(std::string(item.substr(dash + 1))) - std::stoull(std::string(item.substr(0, dash))) + 1;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        EXPECT_GE(count, 3u);
        EXPECT_LT(fetched, release.size() / 5) << ranges;
        EXPECT_NE(notes[0].find(std::to_string(fetched) + " fetched in " + std::to_string(count) + " ranges"),
                  std::string::npos)
            << notes[0];
    }
}

TEST(UpdateDownload, HostileMapsAndAnOldFileThatChangesCostLittle) {
    auto& s = servers();
    const std::vector<std::uint8_t> release = noise(600000, 7);
    const TempDir downloads;
    writeFile(downloads.path() / "older", release);
    const std::string signature = publishSigned("hostile.exe", release, mapOfTinyBlocksOf(release));

    Checker checker({});
    buildFromOlderIn(checker, downloads.path());

    // 32 at once: one plans from its map at a time, the others download
    // whole; the process's peak memory stays far below what 32 plans took.
    std::ofstream("/proc/self/clear_refs") << "5";  // (resets the peak the kernel reports)
    std::vector<std::thread> downloads32;
    std::atomic<int> whole = 0;
    for (int i = 0; i < 32; ++i)
        downloads32.emplace_back([&] {
            auto r = downloadAndVerify(checker.download, pendingFor(s.url("hostile.exe"), signature), {},
                                       [](const Json&) {});
            whole += r.ok() && readFile(r->path()) == release;
        });
    for (auto& t : downloads32) t.join();
    EXPECT_EQ(whole.load(), 32);
    std::ifstream status("/proc/self/status");
    std::uint64_t peakKiB = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peakKiB = std::stoull(line.substr(6));
    std::printf("peak memory of 32 downloads with hostile maps: %llu MiB\n",
                static_cast<unsigned long long>(peakKiB / 1024));
    EXPECT_LT(peakKiB, 400u * 1024);

    // An older file that is cut and written again while downloads read it:
    // they fall back to whole downloads, and nothing ends the process.
    std::atomic<bool> done = false;
    std::thread changer([&] {
        while (!done) {
            std::error_code ec;
            fs::resize_file(downloads.path() / "older", 1000, ec);
            writeFile(downloads.path() / "older", release);
        }
    });
    for (int i = 0; i < 5; ++i) {
        auto r =
            downloadAndVerify(checker.download, pendingFor(s.url("hostile.exe"), signature), {}, [](const Json&) {});
        EXPECT_TRUE(r.ok()) << r.error();
    }
    done = true;
    changer.join();
}

TEST(UpdateDownload, APageThatGoesEndsItsTransfersAtOnce) {
    auto& s = servers();
    Checker checker({s.url("trickle/latest.json")});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    std::atomic<bool> gone = false;
    checker.context.cancelled = checker.download.cancelled = [&] { return gone.load(); };
    std::thread going([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gone = true;
    });
    // A check and a download of a trickle (a byte every half second, above the stall limit).
    auto checked = checker.check();
    auto downloaded = downloadAndVerify(checker.download, pendingFor(s.url("trickle/package.exe"), s.signature), {},
                                        [](const Json&) {});
    going.join();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), kCancelledText);
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.error(), kCancelledText);
    EXPECT_TRUE(leftIn(downloads.path()).empty());
    // A pause before resuming ends too.
    checker.download.resume.firstPause = std::chrono::milliseconds(60000);
    auto resumed = downloadAndVerify(
        checker.download, pendingFor(s.url("resume/ranges/50/package.exe?gone"), s.signature), {}, [](const Json&) {});
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error(), kCancelledText);
}

TEST(UpdateDownload, ATimeLimitBeyondTheClockIsNoLimit) {
    auto& s = servers();
    Checker checker({});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    DownloadOptions options;
    options.timeout = std::chrono::milliseconds(INT64_MAX);
    for (const auto limit : {std::chrono::milliseconds(9'300'000'000'000), std::chrono::milliseconds(INT64_MAX)}) {
        options.timeout = limit;
        auto r = downloadAndVerify(checker.download, pendingFor(s.url("package.exe"), s.signature), options,
                                   [](const Json&) {});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), s.package);
    }
}

TEST(UpdateDownload, ThePagesTimeLimitIsToldInItsOwnWords) {
    auto& s = servers();
    Checker checker({s.url("sleep/3000/package.json")});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    struct Case {
        std::string name, path;
        int limit;  // ms
    };
    // Each ends for the page's time: the HTTP client would name what was
    // left of it, or the phase it ran out in.
    const std::vector<Case> cases = {
        {"a server that answers late", "sleep/3000/package.exe", 500},
        {"a body that stalls half-way", "stall/3000/package.exe", 900},
    };
    for (const auto& c : cases) {
        DownloadOptions options;
        options.timeout = std::chrono::milliseconds(c.limit);
        const std::size_t before = s.log().size();
        auto r =
            downloadAndVerify(checker.download, pendingFor(s.url(c.path), s.signature), options, [](const Json&) {});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), "Operation timed out after " + std::to_string(c.limit) + " milliseconds") << c.name;
        // Nothing was asked after the page's time (one request, no resumption).
        EXPECT_EQ(s.log().size() - before, 1u) << c.name;
    }
    CheckOptions quick;
    quick.timeout = std::chrono::milliseconds(700);
    EXPECT_EQ(checker.check(quick).error(), "Operation timed out after 700 milliseconds");
}

TEST(UpdateDownload, EndlessAndSlowServersAreBoundedWithoutAPageLimit) {
    auto& s = servers();
    Checker checker({s.url("trickle/latest.json")});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    const auto download = [&](const std::string& path) {
        return downloadAndVerify(checker.download, pendingFor(s.url(path), s.signature), {}, [](const Json&) {});
    };
    // A package above the limit: refused by its length before its body, or
    // cut where it passes the limit when it has none (chunked, endless).
    checker.download.maxPackageBytes = s.package.size() - 1;
    const std::string tooLarge = "the package is larger than the " + std::to_string(s.package.size() - 1) +
                                 " bytes an update may be: it is not downloaded";
    auto declared = download("package.exe");
    ASSERT_FALSE(declared.ok());
    EXPECT_EQ(declared.error(), tooLarge);
    checker.download.maxPackageBytes = 4 << 20;
    const auto started = std::chrono::steady_clock::now();
    auto endless = download("endless/package.exe");
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error(), "the package is larger than the 4194304 bytes an update may be: it is not downloaded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(leftIn(downloads.path()).empty());

    // A server that sends two bytes a second, and the page gave no limit:
    // the check and the download end once the rate stays below the floor
    // for the window (here 2 s, and a floor of 100 bytes a second).
    checker.context.stallLimit = checker.download.stallLimit = std::chrono::seconds(2);
    checker.context.minBytesPerSecond = checker.download.minBytesPerSecond = 100;
    const auto slowStart = std::chrono::steady_clock::now();
    auto checked = checker.check();
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().find("too slow"), std::string::npos) << checked.error();
    checker.download.maxPackageBytes = kMaxPackageBytes;
    checker.download.resume.attempts = 1;
    auto trickled = download("trickle/package.exe");
    ASSERT_FALSE(trickled.ok());
    EXPECT_NE(trickled.error().find("too slow"), std::string::npos) << trickled.error();
    EXPECT_LT(std::chrono::steady_clock::now() - slowStart, std::chrono::seconds(20));

    // And the check as a whole has a limit of its own.
    Checker late({s.url("sleep/3000/latest.json")});
    late.context.totalLimit = std::chrono::milliseconds(800);
    EXPECT_EQ(late.check().error(), "Operation timed out after 800 milliseconds");
}

TEST(UpdateDownload, ProgressComesAtAHumanRate) {
    std::vector<std::size_t> sent;
    auto now = std::chrono::steady_clock::time_point{};
    ProgressPacer pacer([&](std::size_t n) { sent.push_back(n); }, [&] { return now; });
    pacer.arrived(100);  // the first chunk at once
    ASSERT_EQ(sent.size(), 1u);
    // One second of 256 KiB chunks, one every millisecond (256 MB/s): 20 events.
    for (int i = 0; i < 1000; ++i) {
        now += std::chrono::milliseconds(1);
        pacer.arrived(256 * 1024);
    }
    EXPECT_EQ(sent.size(), 21u);
    // A slow link: each chunk after a pause of its own is sent at once.
    const std::size_t before = sent.size();
    for (int i = 0; i < 3; ++i) {
        now += std::chrono::milliseconds(400);
        pacer.arrived(10);
    }
    EXPECT_EQ(sent.size(), before + 3);
    pacer.flush();
    pacer.flush();  // nothing left: nothing sent
    EXPECT_EQ(sent.front(), 100u);
    std::size_t total = 0;
    for (std::size_t n : sent) total += n;
    EXPECT_EQ(total, 100u + 1000u * 256 * 1024 + 30);
}

// Hosts answer several ranges in their own ways: each is used for what it
// holds, the rest asked again in batches it serves, or one range at a time
// where it sends no several at once; only a host that sends no range at all
// gets a whole download.
TEST(UpdateDownload, BuildsFromBlocksWhateverTheHostAnswersToSeveralRanges) {
    auto& s = servers();
    EightRangesApart fixture("hosts.exe", 5);
    const auto& release = fixture.release;
    const auto& signature = fixture.signature;
    auto& checker = fixture.checker;
    auto& notes = fixture.notes;
    enum class Way { OneRequest, BatchesOf3, OneRangeAtATime, Whole };
    struct Case {
        std::string host;
        Way way;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"", Way::OneRequest, "(requests: 1 of several ranges)"},
        {"padded/", Way::OneRequest, "(requests: 1 of several ranges)"},
        {"reversed/", Way::OneRequest, "(requests: 1 of several ranges)"},
        {"coalesced/", Way::OneRequest, "(requests: 1 of several ranges)"},
        {"limit-3/", Way::BatchesOf3, "600000 bytes built from blocks"},
        {"first-only/", Way::OneRangeAtATime, "of one (a single range (" /* its first range's */},
        {"ok-200/", Way::OneRangeAtATime, "of one (status 200)"},
        {"ok-416/", Way::OneRangeAtATime, "of one (status 416)"},
        {"ok-501/", Way::OneRangeAtATime, "of one (status 501)"},
        // Bits of every range and none whole: the halves left are asked one at a time.
        {"halves/", Way::OneRangeAtATime, "of one (no range whole in an answer)"},
        {"refuses-ranges/", Way::Whole, "could not be built from blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.empty() ? "several ranges as asked" : c.host);
        notes.clear();
        const std::size_t before = s.log().size();
        std::vector<Json> events;
        auto r = downloadAndVerify(checker.download, pendingFor(s.url(c.host + "hosts.exe"), signature), {},
                                   [&](const Json& e) { events.push_back(e); });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), release);
        expectOneWholeTransfer(events, release.size());
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
        const Json log = s.log();
        std::vector<std::size_t> rangesAsked;  // per ranged request, in order
        std::set<int> singleConnections;       // the connections of the requests of one range
        for (auto it = log.begin() + static_cast<std::ptrdiff_t>(before); it != log.end(); ++it)
            if ((*it)["headers"].contains("Range")) {
                const std::string ranges = (*it)["headers"]["Range"];
                rangesAsked.push_back(static_cast<std::size_t>(std::count(ranges.begin(), ranges.end(), ',')) + 1);
                if (rangesAsked.back() == 1) singleConnections.insert((*it)["peer"].get<int>());
            }
        ASSERT_FALSE(rangesAsked.empty());
        const std::size_t missing = rangesAsked[0];
        EXPECT_GE(missing, 8u);
        switch (c.way) {
            case Way::OneRequest:
                EXPECT_EQ(rangesAsked, std::vector<std::size_t>{missing});
                EXPECT_NE(notes[0].find("600000 bytes built from blocks"), std::string::npos) << notes[0];
                break;
            case Way::BatchesOf3: {
                // All of them, then the 3 it serves at a time.
                std::vector<std::size_t> expected{missing};
                for (std::size_t left = missing - 3; left > 0; left -= std::min<std::size_t>(left, 3))
                    expected.push_back(std::min<std::size_t>(left, 3));
                EXPECT_EQ(rangesAsked, expected);
                break;
            }
            case Way::OneRangeAtATime:
                // Asked once for all of them, then each alone.
                ASSERT_EQ(rangesAsked.size(), missing + 1);
                EXPECT_EQ(std::count(rangesAsked.begin() + 1, rangesAsked.end(), 1u),
                          static_cast<std::ptrdiff_t>(missing));
                // A few at a time, each connection reused (after a whole
                // file, past the first range, asked alone on a connection of its own).
                EXPECT_LE(singleConnections.size(), c.host == "ok-200/" ? 5u : 4u);
                break;
            case Way::Whole:
                EXPECT_FALSE(log.back()["headers"].contains("Range"));  // then one whole download
                break;
        }
    }

    // One range at a time ends with the page's time, however late a request
    // starts. Each request here takes 600 ms: the map, the refused request
    // for all eight ranges and the first range alone take 1.8 s of the 2.1 s
    // allowed; the next four wait on four connections, and at 2.1 s the
    // transfer ends before the last three are sent (time limits counted from
    // when a request was made, not sent, would let all of them through).
    DownloadOptions timed;
    timed.timeout = std::chrono::milliseconds(2100);
    notes.clear();
    const std::string late = "sleep/600/ok-501/hosts.exe";
    const std::size_t before = s.log().size();
    auto r = downloadAndVerify(checker.download, pendingFor(s.url(late), signature), timed, [](const Json&) {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    EXPECT_TRUE(notes.empty());  // (no whole download after it)
    const Json log = s.log();
    std::size_t singles = 0;
    for (auto it = log.begin() + static_cast<std::ptrdiff_t>(before); it != log.end(); ++it)
        if ((*it)["path"] == "/" + late && (*it)["headers"].contains("Range"))
            singles += (*it)["headers"]["Range"].get<std::string>().find(',') == std::string::npos;
    EXPECT_LT(singles, 8u);  // (5 on this machine: the first, then four)
}

namespace {

// nginx over HTTPS with HTTP/2, on loopback with the servers' certificate,
// serving their folder: started with a configuration written here, stopped
// as it goes. Its log: one line per answer, "status|body bytes|Range|connection|protocol|path".
class Http2Nginx {
public:
    explicit Http2Nginx(const std::string& rules) {
        const std::string certs = servers().dir.path().string();
        for (port = 18600; port < 18700; ++port) {
            std::string config = R"(daemon on;
master_process off;
pid @/nginx.pid;
events { worker_connections 64; }
http {
    log_format answers '$status|$body_bytes_sent|$http_range|$connection|$server_protocol|$uri';
    access_log @/access.log answers;
    client_body_temp_path @/body;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:PORT ssl http2;
        ssl_certificate CERTS/server.pem;
        ssl_certificate_key CERTS/server.key;
        root CERTS;
        RULES
    }
}
)";
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"@", dir.path().string()},
                                           {"PORT", std::to_string(port)},
                                           {"CERTS", certs},
                                           {"RULES", rules}})
                for (std::size_t at; (at = config.find(from)) != std::string::npos;)
                    config.replace(at, from.size(), to);
            writeFile(dir / "nginx.conf", config);
            const auto started = runCommand("PATH=$PATH:/usr/sbin nginx -p " + dir.path().string() + " -c " +
                                            (dir / "nginx.conf").string() + " -e " + (dir / "error.log").string());
            if (started.status == 0) return;
            if (started.output.find("Address already in use") == std::string::npos)
                throw std::runtime_error("nginx did not start: " + started.output);
        }
        throw std::runtime_error("no free port for nginx");
    }
    ~Http2Nginx() { runCommand("kill $(cat " + (dir / "nginx.pid").string() + ")"); }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }

    struct Answer {
        int status;
        std::string range, connection, protocol, path;
    };
    std::vector<Answer> answers() const {
        std::vector<Answer> out;
        std::istringstream log(text(readFile(dir / "access.log")));
        for (std::string line; std::getline(log, line);) {
            const auto f = fields(line, '|');
            if (f.size() == 6) out.push_back({std::stoi(f[0]), f[2] == "-" ? "" : f[2], f[3], f[4], f[5]});
        }
        return out;
    }

    TempDir dir;
    int port = 0;
};

}  // namespace

// Over HTTPS, where the server speaks HTTP/2: several ranges are asked over
// HTTP/1.1 (an answer that is not wanted is cut by closing its connection,
// where a reset stream of HTTP/2 would still bring what its window allows),
// and single ranges travel as streams of one connection.
TEST(UpdateDownload, SingleRangesAreStreamsOfOneHttp2Connection) {
    EightRangesApart fixture("h2.exe", 7);
    const auto& release = fixture.release;
    const auto& signature = fixture.signature;
    auto& checker = fixture.checker;
    auto& notes = fixture.notes;
    struct Case {
        std::string host, rules;
        bool singly;               // single ranges after the first request
        bool firstAloneOverHttp1;  // (after a whole file for several ranges)
    };
    const std::vector<Case> cases = {
        {"as it comes", "", false, false},
        {"max_ranges 1", "max_ranges 1;", true, true},
        {"501 to several ranges", "location / { if ($http_range ~ \",\") { return 501; } }", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const Http2Nginx nginx(c.rules);
        notes.clear();
        auto r =
            downloadAndVerify(checker.download, pendingFor(nginx.url("h2.exe"), signature), {}, [](const Json&) {});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), release);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("600000 bytes built from blocks"), std::string::npos) << notes[0];
        std::vector<Http2Nginx::Answer> several, single;
        for (const auto& a : nginx.answers())
            if (a.path == "/h2.exe") (a.range.find(',') != std::string::npos ? several : single).push_back(a);
        ASSERT_EQ(several.size(), 1u);
        EXPECT_EQ(several[0].protocol, "HTTP/1.1");
        if (!c.singly) {
            EXPECT_EQ(several[0].status, 206);
            EXPECT_TRUE(single.empty());
            continue;
        }
        ASSERT_GE(single.size(), 8u);
        std::set<std::string> streamed;  // the connections of the HTTP/2 answers
        for (std::size_t i = 0; i < single.size(); ++i) {
            SCOPED_TRACE(single[i].range);
            EXPECT_EQ(single[i].status, 206);
            const bool alone = i == 0 && c.firstAloneOverHttp1;
            EXPECT_EQ(single[i].protocol, alone ? "HTTP/1.1" : "HTTP/2.0");
            if (!alone) streamed.insert(single[i].connection);
        }
        EXPECT_EQ(streamed.size(), 1u);
    }
}
