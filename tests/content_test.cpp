// The asset bundle, content types and the local content handler.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <random>

#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "base/build_values.h"
#include "base/task_runtime.h"
#include "content/asset_bundle.h"
#include "content/brotli_stream.h"
#include "content/content_type.h"
#include "content/local_content.h"
#include "test_support.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Scheme and host without a slash at the end, because it is compared with header values character
// by character.
const std::string kMainOrigin = "https://" + std::string(buildValues().serviceHost);

// Asks a handler over the compiled-in bundle directly, past `handle` and its worker. The handler
// is made anew for each call, while the static runtime is shared by all of them.
HttpResponse get(std::string_view url) {
    static TaskRuntime runtime(1);
    const LocalContentHandler handler(compiledAssetBundle(), kMainOrigin, runtime);
    return handler.answer(url);
}

// A plain literal passed here ends at its first zero byte. Data with zeros inside has to come as a
// `std::string` built with its length.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Compresses with the `brotli` command, an encoder independent of the code under test. Each call
// overwrites the same two files in `dir`, so one folder serves many calls in turn; the result is
// read back into memory before the next one.
std::vector<std::uint8_t> brotliCli(const TempDir& dir, const std::vector<std::uint8_t>& data,
                                    const std::string& flags) {
    writeFile(dir / "in", data);
    auto r = runCommand("brotli " + flags + " -f -o " + (dir / "in.br").string() + " " + (dir / "in").string());
    EXPECT_EQ(r.status, 0) << r.output;
    return readFile(dir / "in.br");
}

// The pieces are views into a stream that the caller keeps alive. This copies them into one buffer
// that can be compared with the original data.
std::vector<std::uint8_t> joined(const std::vector<std::span<const std::uint8_t>>& pieces) {
    std::vector<std::uint8_t> out;
    for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

}  // namespace

TEST(AssetBundle, HoldsEveryFileOfThePublicFolder) {
    std::vector<std::string> keys;
    for (const auto& e : compiledAssetBundle().entries()) keys.emplace_back(e.key);
    // Sorted on both sides, so the order in which the bundle keeps its entries does not matter.
    // Dot files count as files too, and a file added to the folder has to be added to this list.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "/desktop-splash.html", "/downloads/.watchignore", "/downloads/Zeduvuv_1.0.2.apk",
                        "/downloads/Zeduvuv_1.0.22_x64-setup.exe", "/downloads/Zeduvuv_1.0.22_x64-setup.exe.sig",
                        "/downloads/latest-android.json", "/downloads/latest.json", "/icon-192x192.png",
                        "/icon-512x512.png", "/uploads/.gitkeep", "/vedodor-uvurezu-rori.png"}));
    for (const auto& e : compiledAssetBundle().entries()) {
        // The address is compared, so `find` must return the bundle's own entry and not merely one
        // with the same key.
        EXPECT_EQ(compiledAssetBundle().find(e.key), &e) << e.key;
        auto decoded = compiledAssetBundle().get(e.key);
        ASSERT_TRUE(decoded) << e.key;
        // The decoded bytes are held against the source folder itself, so a bundle made from an
        // older state of the folder fails here.
        EXPECT_EQ(*decoded, readFile(std::string(SOLVANE_SOURCE_DIR) + "/public" + std::string(e.key))) << e.key;
    }
    // `find` takes the key as it stands: case matters, the leading slash is required and a folder
    // has no entry. Cleaning up a key is the work of `normalizeAssetKey`, tested next.
    EXPECT_EQ(compiledAssetBundle().find("/downloads/Latest.json"), nullptr);
    EXPECT_EQ(compiledAssetBundle().find("downloads/latest.json"), nullptr);
    EXPECT_EQ(compiledAssetBundle().find("/"), nullptr);
}

TEST(AssetBundle, KeyNormalisation) {
    // Backslashes become slashes, repeated slashes fold into one, a leading `./` goes and a
    // leading slash is added. `..` is not resolved but kept as a name, so a path that contains it
    // does not reach the file it would lead to on disk.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"downloads\\latest.json", "/downloads/latest.json"},
        {"/downloads//latest.json", "/downloads/latest.json"},
        {"./downloads/latest.json", "/downloads/latest.json"},
        {"x/../downloads/latest.json", "/x/../downloads/latest.json"},
        {"", "/"},
        {"/", "/"},
        {"index.html", "/index.html"},
        {"C:\\public\\a", "/C:/public/a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeAssetKey(in), out) << in;
}

TEST(LocalContent, EveryEntryIsServedWithItsType) {
    // A signature in the bytes comes before the extension: the `.apk` is a ZIP file and is served
    // as one. Files whose bytes and extension both say nothing, such as `.sig` or the dot files,
    // fall back to `text/html`.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/vedodor-uvurezu-rori.png", "image/png"},
        {"/downloads/.watchignore", "text/html"},
        {"/icon-512x512.png", "image/png"},
        {"/downloads/Zeduvuv_1.0.2.apk", "application/zip"},
        {"/uploads/.gitkeep", "text/html"},
        {"/icon-192x192.png", "image/png"},
        {"/downloads/Zeduvuv_1.0.22_x64-setup.exe", "application/vnd.microsoft.portable-executable"},
        {"/downloads/latest-android.json", "application/json"},
        {"/desktop-splash.html", "text/html"},
        {"/downloads/Zeduvuv_1.0.22_x64-setup.exe.sig", "text/html"},
        {"/downloads/latest.json", "application/json"},
    };
    for (const auto& [path, type] : cases) {
        const HttpResponse r = get(std::string("appcontent://localhost") + path);
        EXPECT_EQ(r.status, 200) << path;
        ASSERT_NE(r.header("Content-Type"), nullptr);
        EXPECT_EQ(*r.header("Content-Type"), type) << path;
        ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kMainOrigin);
        // Exactly the two headers read above: this handler was given no security headers to add.
        EXPECT_EQ(r.headers.size(), 2u) << path;
        EXPECT_EQ(r.body, *compiledAssetBundle().get(path)) << path;
    }
    // An empty file is an answer with status 200 and no bytes, not a missing asset.
    EXPECT_TRUE(get("appcontent://localhost/uploads/.gitkeep").body.empty());
}

TEST(LocalContent, RequestPathsAndFallbacks) {
    struct Case {
        std::string url;
        int status;
        std::string bodyOrKey;  // error text, or the key whose bytes are served
    };
    // Query and fragment are cut off and percent escapes decoded before the lookup, so `%5C` turns
    // into a backslash and then a slash. A name that is not found is tried with `.html` added. An
    // empty path, or a URL of another host or scheme, asks for `index.html`, which this bundle
    // does not hold. The lone `%E9` is not UTF-8 and shows as the replacement character, while
    // `%C3%A9` stays a letter.
    const std::vector<Case> cases = {
        {"appcontent://localhost/", 500, "asset not found: index.html"},
        {"appcontent://localhost", 500, "asset not found: index.html"},
        {"appcontent://localhost/desktop-splash", 200, "/desktop-splash.html"},
        {"appcontent://localhost/desktop-splash/", 200, "/desktop-splash.html"},
        {"appcontent://localhost/downloads/latest.json?x=1#y", 200, "/downloads/latest.json"},
        {"appcontent://localhost/downloads/latest.json#y?x", 200, "/downloads/latest.json"},
        {"appcontent://localhost/Downloads/latest.json", 500, "asset not found: Downloads/latest.json"},
        {"appcontent://localhost/downloads%2Flatest.json", 200, "/downloads/latest.json"},
        {"appcontent://localhost/downloads%5Clatest.json", 200, "/downloads/latest.json"},
        {"appcontent://localhost/downloads/", 500, "asset not found: downloads"},
        {"appcontent://localhost/downloads/./latest.json", 200, "/downloads/latest.json"},
        {"appcontent://localhost/x/../downloads/latest.json", 500, "asset not found: x/../downloads/latest.json"},
        {"appcontent://localhost/%E9t%C3%A9", 500, "asset not found: \xEF\xBF\xBDt\xC3\xA9"},
        {"appcontent://other.host/downloads/latest.json", 500, "asset not found: index.html"},
        {"http://appcontent.localhost/downloads/latest.json", 500, "asset not found: index.html"},
    };
    for (const auto& c : cases) {
        const HttpResponse r = get(c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        // Failures carry the origin header as well, which lets the page read their text.
        ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr) << c.url;
        EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kMainOrigin) << c.url;
        if (c.status == 200) {
            EXPECT_EQ(r.body, *compiledAssetBundle().get(c.bodyOrKey)) << c.url;
        } else {
            EXPECT_EQ(r.text(), c.bodyOrKey) << c.url;
            EXPECT_EQ(*r.header("Content-Type"), "text/plain") << c.url;
        }
    }
    // The request path has no extension, yet the page found through the fall-back is still served
    // as HTML.
    EXPECT_EQ(*get("appcontent://localhost/desktop-splash").header("Content-Type"), "text/html");
}

TEST(LocalContent, EveryMethodGetsTheSameAnswerOnAWorkerThread) {
    TaskRuntime runtime(2);
    const LocalContentHandler handler(compiledAssetBundle(), kMainOrigin, runtime);
    for (const char* url : {"appcontent://localhost/downloads/latest.json", "appcontent://localhost/nope"}) {
        // Taken on this thread as the measure for all the methods: `answer` sees just the URL, so
        // neither method, headers nor body can have shaped it.
        const HttpResponse expected = handler.answer(url);
        for (const char* method : {"GET", "HEAD", "POST", "OPTIONS", "PUT"}) {
            // The callback refers to this promise on the stack, so the loop must not go on before
            // the future below has delivered.
            std::promise<std::pair<HttpResponse, std::thread::id>> done;
            HttpRequest request{.method = method,
                                .url = url,
                                .headers = {{"Origin", "https://evil.example"}},
                                .body = bytes("ignored"),
                                .readBody = {}};
            handler.handle(request, [&done](HttpResponse r) {
                done.set_value({std::move(r), std::this_thread::get_id()});
            });
            auto [r, thread] = done.get_future().get();
            // `handle` must leave the thread it was called on free: the callback runs on one of
            // the runtime's threads.
            EXPECT_NE(thread, std::this_thread::get_id());
            EXPECT_EQ(r.status, expected.status) << method;
            EXPECT_EQ(r.body, expected.body) << method;
            ASSERT_EQ(r.headers.size(), expected.headers.size()) << method;
            // Compared index by index, so the order of the headers counts too. The request's own
            // `Origin` is not echoed, since the expected value is the handler's fixed origin.
            for (std::size_t i = 0; i < r.headers.size(); ++i) {
                EXPECT_EQ(r.headers[i].name, expected.headers[i].name);
                EXPECT_EQ(r.headers[i].value, expected.headers[i].value);
            }
        }
    }
}

TEST(LocalContent, HtmlIsReadAsUtf8AndOtherFilesByteForByte) {
    TempDir dir;
    // 0xC3 announces a second byte that `(` is not, and 0xFF does not occur in UTF-8 at all. Read
    // as text, each becomes one replacement character, and the `(` between them survives.
    const std::vector<std::uint8_t> broken = {'<', 'p', '>', 0xC3, '(', 0xFF, '<', '/', 'p', '>'};
    OwnedAssetBundle owned({{"/page.html", brotliCli(dir, broken, "-q 5")},
                            {"/raw.txt", brotliCli(dir, broken, "-q 5")},
                            {"/corrupt", bytes("\xFF\xFF\xFF not brotli")},
                            {"/corrupt.html", brotliCli(dir, bytes("<p>fallback</p>"), "-q 5")}});
    TaskRuntime runtime(1);
    // The handler works on the bundle owned by `owned` and on `runtime`, so both are declared
    // before it and destroyed after it.
    const LocalContentHandler handler(owned.bundle(), "http://appcontent.localhost", runtime,
                                      {{"Cross-Origin-Opener-Policy", "same-origin"}});
    const auto page = handler.answer("appcontent://localhost/page.html");
    EXPECT_EQ(page.text(), "<p>\xEF\xBF\xBD(\xEF\xBF\xBD</p>");
    EXPECT_EQ(*page.header("Content-Type"), "text/html");
    // Configured security headers come first, and only on successes.
    ASSERT_EQ(page.headers.size(), 3u);
    EXPECT_EQ(page.headers[0].name, "Cross-Origin-Opener-Policy");
    EXPECT_EQ(page.headers[1].name, "Access-Control-Allow-Origin");
    EXPECT_EQ(handler.answer("appcontent://localhost/nothing").header("Cross-Origin-Opener-Policy"), nullptr);

    const auto raw = handler.answer("appcontent://localhost/raw.txt");
    // The same ten bytes as the page, but stored under a name that is not `.html`: nothing is
    // replaced, although the type sent is HTML as well.
    EXPECT_EQ(raw.body, broken);
    EXPECT_EQ(*raw.header("Content-Type"), "text/html");  // the signature wins over the .txt extension
    // A stream that fails to decode counts as missing: the next fall-back answers.
    EXPECT_EQ(handler.answer("appcontent://localhost/corrupt").text(), "<p>fallback</p>");
}

TEST(LocalContent, LargeEntriesAreStreamedWithTheirTypeAndEveryByte) {
    TempDir dir;
    std::mt19937 rng(11);
    // Six-bit values: Brotli shrinks them by a quarter, and the stream stays above the threshold.
    std::vector<std::uint8_t> installer(3u << 20);
    // Six random bits in each byte leave nothing but the two unused bits to save, so 3 MiB shrink
    // to about 2.25 MiB.
    for (auto& b : installer) b = static_cast<std::uint8_t>(rng() & 0x3F);
    // The two letters at the start are the signature that yields the type checked below; without
    // them random bytes would decide it.
    installer[0] = 'M';
    installer[1] = 'Z';
    const auto stream = brotliCli(dir, installer, "-q 5 -w 22");
    // Conditions of the test, not results: if the stream fell to the threshold or below, the entry
    // would be answered whole and the streaming would go untested.
    ASSERT_GT(stream.size(), kStreamAbove);
    ASSERT_FALSE(storedBrotliPieces(stream));  // decoded as it is read
    // The same bytes compressed by the independent encoder and kept stored.
    OwnedAssetBundle owned({{"/setup.exe", stream},
                            {"/stored.exe", storedBrotliStream(installer)},
                            {"/small.exe", brotliCli(dir, bytes("MZ small"), "-q 5")}});
    TaskRuntime runtime(1);
    const LocalContentHandler handler(owned.bundle(), "http://appcontent.localhost", runtime);

    for (const char* name : {"setup.exe", "stored.exe"}) {
        auto large = handler.answer(std::string("appcontent://localhost/") + name);
        EXPECT_EQ(large.status, 200);
        // Fatal, because the stream is read below. A reply has its bytes either in `stream` or in
        // `body`, so the body must be empty here.
        ASSERT_TRUE(large.stream) << name;
        EXPECT_TRUE(large.body.empty());
        EXPECT_EQ(*large.header("Content-Type"), "application/vnd.microsoft.portable-executable");
        std::vector<std::uint8_t> received, piece(100000);  // pieces that cross the read-ahead's end
        // `read` returns how many bytes it put into `piece`, and 0 at the end. The last piece is
        // usually shorter than the buffer, so no more than `n` bytes may be taken from it.
        while (const std::size_t n = large.stream->read(piece))
            received.insert(received.end(), piece.begin(), piece.begin() + n);
        // Compared inside EXPECT_TRUE, so a failure does not print two vectors of 3 MiB.
        EXPECT_TRUE(received == installer) << name;
    }

    auto small = handler.answer("appcontent://localhost/small.exe");
    EXPECT_FALSE(small.stream);  // small entries are answered whole
    EXPECT_EQ(small.text(), "MZ small");
}

TEST(AssetBundle, DecodesStreamsOfTheIndependentEncoder) {
    TempDir dir;
    std::mt19937 rng(7);
    // 6 MiB is more than the 4 MiB window of `-w 22`, so the data does not fit into the window at
    // one time. Random bytes do not compress, which drives the encoder to stored meta-blocks.
    std::vector<std::uint8_t> random(6u << 20);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> text;
    for (int i = 0; i < 200000; ++i) {
        const std::string line = "line " + std::to_string(i) + " of the release notes\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::string flags;
    };
    const std::vector<Case> cases = {
        {"empty file", {}, "-q 11 -w 22"},
        {"incompressible, stored meta-blocks", random, "-q 5 -w 22"},
        {"text, window 22", text, "-q 9 -w 22"},
        {"text, widest window", text, "-q 5 -w 24"},
    };
    // The piecewise reader of streamed replies: the same bytes, and a stream
    // that is cut or trailed by garbage ends as failed.
    const auto readAll = [](std::span<const std::uint8_t> stream) {
        BrotliReader reader(stream);
        // An odd piece size, so the ends of the reads do not fall together with the power-of-two
        // sizes in the format.
        std::vector<std::uint8_t> out, piece(7777);
        while (const std::size_t n = reader.read(piece)) out.insert(out.end(), piece.begin(), piece.begin() + n);
        // `read` returns 0 for a finished stream and for a broken one alike; `failed` tells them
        // apart, and it has to be asked after the loop.
        return std::make_pair(out, reader.failed());
    };
    for (const auto& c : cases) {
        const auto stream = brotliCli(dir, c.data, c.flags);
        if (c.data.empty()) {
            // Even an empty file takes one byte of Brotli. That is why the halving below is
            // skipped for very short streams, where half could be no input at all.
            EXPECT_EQ(stream.size(), 1u);
        }
        auto decoded = brotliDecode(stream);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_TRUE(*decoded == c.data) << c.name;
        const auto [pieces, failed] = readAll(stream);
        EXPECT_FALSE(failed) << c.name;
        EXPECT_TRUE(pieces == c.data) << c.name;
        // Truncated or trailed by garbage, the stream no longer decodes.
        if (stream.size() > 2) {
            EXPECT_FALSE(brotliDecode(std::span(stream).first(stream.size() / 2))) << c.name;
            // The piecewise reader may hand out correct bytes before it meets the cut, so it is
            // judged by `failed` and not by what it returned.
            EXPECT_TRUE(readAll(std::span(stream).first(stream.size() / 2)).second) << c.name;
        }
        // One extra zero byte after a complete stream must count as an error too, in both readers,
        // and not be ignored as padding.
        auto trailed = stream;
        trailed.push_back(0);
        EXPECT_FALSE(brotliDecode(trailed)) << c.name;
        EXPECT_TRUE(readAll(trailed).second) << c.name;
    }
    // No input at all is not an empty file: that would be the one-byte stream seen above.
    EXPECT_FALSE(brotliDecode({}));
}

TEST(AssetBundle, StoredStreamsAreBrotliAndTheirBytesAreReadWithoutDecoding) {
    std::mt19937 rng(5);
    // Lengths at each change of the length field's size and across the largest piece.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 16, (std::size_t{1} << 16) + 1,
                                   (std::size_t{1} << 20) + 1, std::size_t{1} << 24, (std::size_t{1} << 24) + 5}) {
        // Brotli writes a piece's length less one, in four, five or six hex digits. 65536 is
        // written as FFFF and fits four digits; 65537 becomes 10000 and needs five; 2^20 + 1 needs
        // six. 2^24 is the most that six can hold, so 2^24 + 5 bytes take a second piece.
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const auto stream = storedBrotliStream(data);
        // The Brotli decoder reads it...
        auto decoded = brotliDecode(stream);
        ASSERT_TRUE(decoded) << size;
        EXPECT_TRUE(*decoded == data) << size;
        // ...and the bytes are found in place.
        const auto pieces = storedBrotliPieces(stream);
        // A filled optional with an empty list is a valid result, namely for empty data. A null
        // one means that the stream is not stored.
        ASSERT_TRUE(pieces) << size;
        EXPECT_EQ(joined(*pieces), data) << size;
        if (!pieces->empty()) {
            // The pieces are views into `stream` and not copies, so they start no earlier than it
            // does and hold only while it lives.
            EXPECT_GE(pieces->front().data(), stream.data());
        }
        // Cut or trailed, it is not taken as stored (nor does it decode).
        EXPECT_FALSE(storedBrotliPieces(std::span(stream).first(stream.size() - 1))) << size;
        auto trailed = stream;
        trailed.push_back(0);
        EXPECT_FALSE(storedBrotliPieces(trailed)) << size;
    }
    // Streams of the independent encoder: compressed ones are not stored;
    // where it chose stored meta-blocks, the bytes found are the file's.
    TempDir dir;
    std::vector<std::uint8_t> random(3u << 20), text;
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    for (int i = 0; i < 20000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // Repetitive text compresses well, so the encoder has no reason to store it, and the finder
    // must say no instead of returning compressed bytes.
    EXPECT_FALSE(storedBrotliPieces(brotliCli(dir, text, "-q 5 -w 22")));
    const auto encoded = brotliCli(dir, random, "-q 5 -w 22");
    // Whether random data is stored throughout is the encoder's choice, so a null result is
    // accepted here. If pieces are found, though, they must be right.
    if (const auto pieces = storedBrotliPieces(encoded)) {
        EXPECT_EQ(joined(*pieces), random);
    }
    // A piece is 1 to `kMaxPiece` bytes long. Lengths on either side have no place in the length
    // field and are refused before anything is written.
    EXPECT_THROW(StoredBrotliWriter().beforePiece(0), std::invalid_argument);
    EXPECT_THROW(StoredBrotliWriter().beforePiece(StoredBrotliWriter::kMaxPiece + 1), std::invalid_argument);
}

// A small read decodes little: the decoder is given the input a slice at a
// time. Given all of it, the decoder decodes a stream of the fastest quality
// (whose meta-blocks are large) into its 4 MiB window before it hands out
// anything: a first read waited about 10 ms. A stream damaged 512 KiB in
// (about 2 MiB into the file) shows it: its first bytes come at once, then
// the bytes before the damage, then the failure.
TEST(AssetBundle, AReadDecodesOnlyAsFarAsItNeeds) {
    TempDir dir;
    std::mt19937 rng(3);
    std::vector<std::uint8_t> file(8u << 20);
    // Four possible values make two bits to a byte, so 8 MiB become roughly 2 MiB of stream, and
    // one byte of stream stands for about four bytes of the file.
    for (auto& b : file) b = static_cast<std::uint8_t>(rng() & 0x3);
    auto stream = brotliCli(dir, file, "-q 0 -w 22");
    // The stream must reach well past the damaged stretch, which begins at 512 KiB and is 4 KiB
    // long.
    ASSERT_GT(stream.size(), 1u << 20);
    for (std::size_t i = 0; i < 4096; ++i) stream[(1u << 19) + i] = static_cast<std::uint8_t>(rng());
    ASSERT_FALSE(brotliDecode(stream));  // the damage is found

    BrotliReader reader(stream);
    std::vector<std::uint8_t> first(4096);
    // The damage lies far behind these 4096 bytes. A reader that decoded the whole stream first
    // would fail here instead of filling the buffer.
    ASSERT_EQ(reader.read(first), first.size());
    EXPECT_FALSE(reader.failed());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), file.begin()));

    // The reader goes on where the first read stopped, so what it gave then has to stand at the
    // front.
    std::vector<std::uint8_t> piece(65536), received = first;
    while (const std::size_t n = reader.read(piece)) received.insert(received.end(), piece.begin(), piece.begin() + n);
    EXPECT_TRUE(reader.failed());
    // Between 1 MiB and the full 8 MiB: the bytes ahead of the damage were delivered, and the rest
    // was not made up. The lower bound also keeps the comparison below inside the vector.
    EXPECT_GT(received.size(), 1u << 20);
    EXPECT_LT(received.size(), file.size());
    // What came before the damage is the file's (the decoder may hand out a
    // little of what it read wrongly before it stops: compare up to 1 MiB).
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + (1u << 20), file.begin()));
}

TEST(ContentType, SpecificSignaturesComeBeforeTheGeneralOnes) {
    // Each specific format is also an instance of the general one: the order
    // of the table decides, so a reordered table must fail here.
    const auto indexOf = [](std::string_view mime) {
        const auto all = fileSignatures();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].mime == mime) return i;
        // Not fatal, so the search still returns a value: the table's size, which is past all
        // entries. A missing general signature would satisfy the comparison below, but this line
        // has already failed the test.
        ADD_FAILURE() << "no signature " << mime;
        return all.size();
    };
    const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"application/epub+zip", "application/zip"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/zip"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/zip"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/zip"},
        {"image/x-canon-cr2", "image/tiff"},
        {"audio/opus", "audio/ogg"},
        {"application/vnd.debian.binary-package", "application/x-unix-archive"},
        {"application/msword", "application/x-ole-storage"},
        {"application/vnd.ms-excel", "application/x-ole-storage"},
        {"application/vnd.ms-powerpoint", "application/x-ole-storage"},
    };
    // The first match wins, so the specific entry needs the smaller index. If ZIP stood before
    // EPUB, an EPUB file would be reported as a plain ZIP.
    for (const auto& [specific, general] : pairs) EXPECT_LT(indexOf(specific), indexOf(general)) << specific;
    // And the inputs that are both come out as the specific one.
    std::string cr2 = std::string("II*\0", 4) + std::string(4, '\0') + "CR" + std::string(8, '\0');
    // `OpusHead` stands at byte 28, after the 4 letters and 24 zeros. Above, `CR` stands at byte 8
    // of a TIFF header. The zeros are added by count, because a literal would end at the first
    // one.
    std::string opus = "OggS" + std::string(24, '\0') + "OpusHead" + std::string(8, '\0');
    EXPECT_EQ(typeBySignature(bytes(cr2)), "image/x-canon-cr2");
    EXPECT_EQ(typeBySignature(bytes(opus)), "audio/opus");
    EXPECT_EQ(typeBySignature(bytes("!<arch>\ndebian-binary   ")), "application/vnd.debian.binary-package");
}

TEST(ContentType, FixedSignaturesAndExtensions) {
    // Pins the size of the table, so an entry that is lost or added by accident is noticed; change
    // it together with the table.
    EXPECT_EQ(fileSignatures().size(), 96u);
    struct Case {
        std::string body;
        std::string path;
        std::string type;
    };
    // The order of the checks shows in the pairs: bytes decide before the extension, except for
    // `.svg`. A signature that is cut short, like the lone `M` or the three bytes of `PK`, does
    // not count, and the extension decides. An HTML tag may follow blanks, but needs a space or
    // `>` after its name. A path without a dot is looked up whole, so `bin` is known while
    // `dir.d/bin` is not.
    const std::vector<Case> cases = {
        {"MZ", "x", "application/vnd.microsoft.portable-executable"},
        {"M", "x", "text/html"},
        {std::string("PK\x03\x04", 4), "a.json", "application/zip"},
        {std::string("PK\x05\x06", 4), "a", "application/zip"},
        {std::string("PK\x07\x08", 4), "a", "application/zip"},
        {std::string("PK00PK\x03\x04", 8), "a", "application/zip"},
        {std::string("PK\x03", 3), "a.txt", "text/plain"},
        {"  \n<!doctype html><p>", "a.json", "text/html"},
        {"<a href=x>", "a.json", "text/html"},
        {"<br>", "a.json", "text/html"},
        {"<!-- c -->", "a.json", "text/html"},
        {"<html", "a.json", "application/json"},    // nothing after the tag
        {"<htmlx>", "a.json", "application/json"},  // not followed by space or ">"
        {"{\"version\":1}", "a.json", "application/json"},
        {"<svg xmlns>", "icon.svg", "image/svg+xml"},
        {"\x89PNG\r\n\x1A\n....", "icon.svg", "image/svg+xml"},  // .svg skips the signatures
        {"\x89PNG\r\n\x1A\n....", "icon.txt", "image/png"},
        {"%PDF-1.7", "a.html", "application/pdf"},
        {"#!/bin/sh", "run", "text/x-shellscript"},
        {"<?xml version", "a", "text/xml"},
        {"body{}", "a.css", "text/css"},
        {"x", "a.less", "text/css"},
        {"x", "a.mjs", "text/javascript"},
        {"x", "a.jsonld", "application/ld+json"},
        {"x", "a.ico", "image/vnd.microsoft.icon"},
        {"x", "a.JSON", "text/html"},  // extensions are case-sensitive
        {"x", "a.sig", "text/html"},
        {"x", "noextension", "text/html"},
        {"x", "dir.d/bin", "text/html"},
        {"x", "bin", "application/octet-stream"},  // a path without "." is its own extension
    };
    for (const auto& c : cases) {
        // Copied by iterators and not through a C string, so the bytes reach the function with
        // their full length.
        const std::vector<std::uint8_t> body(c.body.begin(), c.body.end());
        EXPECT_EQ(contentTypeFor(body, c.path), c.type) << c.body << " " << c.path;
    }
}

// A large entry's type is told from its first 64 KiB unless those cannot
// tell it: the type of what `signatureBytesFor` asks for is the type of the
// first MiB, whatever lies where.
TEST(ContentType, TheFirstBytesThatTellTheTypeTellTheWholeBodys) {
    // Builds 1.5 MiB of `x`, with `start` at the front and `later` written at offset `at`. The
    // size has to exceed `kMostSignatureBytes`, because the loop below takes that many bytes from
    // each body.
    const auto body = [](std::string_view start, std::size_t at = 0, std::string_view later = {}) {
        std::vector<std::uint8_t> b(3u << 19, 'x');
        std::copy(start.begin(), start.end(), b.begin());
        std::copy(later.begin(), later.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    const std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // Twelve letters, each followed by a zero byte as in UTF-16 with the low byte first, which
    // makes 24 bytes. The length is given because of the zeros.
    const std::string word("W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0", 24);
    const auto blanks = [](std::size_t n, std::string_view then) { return std::string(n, ' ') + std::string(then); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string_view type;
        std::size_t read;
    };
    // `read` is how much has to be looked at. Offset 200,000 and 70,000 blanks both lie past the
    // 65,536 bytes read first, so those bodies need the larger amount. `MZ` or ten blanks settle
    // the matter early. An empty `type` means that the case checks just the agreement of the two
    // readings.
    const Case cases[] = {
        {"an installer", body("MZ"), "application/vnd.microsoft.portable-executable", kSignatureBytes},
        {"an OLE file whose stream is named past 64 KiB", body(ole, 200000, word), "application/msword",
         kMostSignatureBytes},
        {"a word document's folder inside 64 KiB", body("PK\x03\x04", 30, "[Content_Types].xml"), "", kSignatureBytes},
        {"HTML after 70 KiB of blanks", body(blanks(70000, "<html>")), "text/html", kMostSignatureBytes},
        {"HTML whose tag crosses the 64 KiB", body(blanks(65530, "<html>")), "text/html", kMostSignatureBytes},
        {"HTML after a few blanks", body(blanks(10, "<html>")), "text/html", kSignatureBytes},
        {"nothing known", body("plain"), "", kSignatureBytes},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> all(c.bytes);
        // The function sees no more than the first 64 KiB and has to tell from them whether later
        // bytes could still change the type.
        const std::size_t read = signatureBytesFor(all.first(kSignatureBytes));
        EXPECT_EQ(read, c.read) << c.name;
        // The rule itself: reading the smaller amount must give the same type as reading the most
        // that is ever asked for, whatever that type is.
        EXPECT_EQ(typeBySignature(all.first(read)), typeBySignature(all.first(kMostSignatureBytes))) << c.name;
        if (!c.type.empty()) {
            EXPECT_EQ(typeBySignature(all.first(read)), c.type) << c.name;
        }
    }
}

TEST(LocalContent, WindowOrigins) {
    // A custom scheme becomes a host of its own under `localhost`, with http or https as the flag
    // says; ordinary URLs ignore the flag. The port is dropped when it is the scheme's default, so
    // 443 goes and 8080 stays. A `data:` URL has no origin and gives the text `null`.
    const std::vector<std::tuple<const char*, bool, const char*>> cases = {
        {"https://solvane.tavik.fr/home", false, "https://solvane.tavik.fr"},
        {"http://127.0.0.1:8080/home", false, "http://127.0.0.1:8080"},
        {"https://h:443/x", false, "https://h"},
        {"data:text/html,<p>", false, "null"},
        {"appcontent://localhost/desktop-splash.html", false, "http://appcontent.localhost"},
        {"appcontent://localhost/desktop-splash.html", true, "https://appcontent.localhost"},
        {"ipc://localhost/x", false, "http://ipc.localhost"},
    };
    for (const auto& [url, https, origin] : cases) EXPECT_EQ(windowOriginOf(url, https), origin) << url;
    const AppContext ctx = createAppContext({});
    // The main window's origin must be exactly the value the handler sends as the allowed origin,
    // or its page could not read the local content.
    EXPECT_EQ(windowOriginOf(ctx.config.windows[0].url.toString(), false), kMainOrigin);
}

TEST(ReleaseFiles, ManifestSignatureIsTheSigFileAndVerifies) {
    const auto manifest = nlohmann::json::parse(text(*compiledAssetBundle().get("/downloads/latest.json")));
    const std::string sig = text(*compiledAssetBundle().get("/downloads/Zeduvuv_1.0.22_x64-setup.exe.sig"));
    EXPECT_EQ(manifest["version"], "1.0.22");
    EXPECT_EQ(manifest["pub_date"], "2026-08-24T23:43:48.139Z");
    // The manifest carries the signature file's text itself, not a path to it, so both have to be
    // renewed together whenever the installer changes.
    EXPECT_EQ(manifest["platforms"]["windows-x86_64"]["signature"].get<std::string>(), sig);
    EXPECT_EQ(manifest["platforms"]["windows-x86_64"]["url"], kMainOrigin + "/downloads/Zeduvuv_1.0.22_x64-setup.exe");
    // Ending in the padding sign shows that no line break follows it, which the comparison above
    // would let through if both texts had one.
    EXPECT_EQ(sig.back(), '=');

    const auto android = nlohmann::json::parse(text(*compiledAssetBundle().get("/downloads/latest-android.json")));
    EXPECT_EQ(android["platform"], "android");
    // The Android manifest has no signature field, so what the next step verifies is the Windows
    // installer alone.
    EXPECT_FALSE(android.contains("signature"));

    // The independent verifier accepts the bundled installer under the
    // compiled-in public key.
    TempDir dir;
    writeFile(dir / "setup.exe", *compiledAssetBundle().get("/downloads/Zeduvuv_1.0.22_x64-setup.exe"));
    writeFile(dir / "setup.exe.b64", sig);
    writeFile(dir / "key.b64", std::string(buildValues().updaterPubkey));
    // The bundled signature and key are Base64 of the files that `minisign` reads, so both are
    // decoded first. The commands are joined with `&&`: the first one to fail ends the chain, and
    // its status is the one checked.
    auto r = runCommand("base64 -d " + (dir / "setup.exe.b64").string() + " > " + (dir / "setup.exe.minisig").string() +
                        " && base64 -d " + (dir / "key.b64").string() + " > " + (dir / "key.pub").string() +
                        " && minisign -V -p " + (dir / "key.pub").string() + " -m " + (dir / "setup.exe").string() +
                        " -x " + (dir / "setup.exe.minisig").string());
    EXPECT_EQ(r.status, 0) << r.output;
    // The tool also prints the comment covered by the signature. It names the installer's file,
    // which ties the signature to this release and not just to the bytes; the `\t` is a real tab.
    EXPECT_NE(r.output.find("timestamp:1787615010\tfile:Zeduvuv_1.0.22_x64-setup.exe"), std::string::npos) << r.output;
}

TEST(ReleaseFiles, SplashPageSendsTheWebViewHome) {
    const std::string page = text(*compiledAssetBundle().get("/desktop-splash.html"));
    EXPECT_NE(page.find("<html lang=\"fr\">"), std::string::npos);
    // The page is a fixed file and cannot ask for the build's values. These checks fail if the
    // service host changes in the build but not in the page.
    EXPECT_NE(page.find("location.replace(\"" + kMainOrigin + "/home\")"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"preconnect\" href=\"" + kMainOrigin + "\" crossorigin />"), std::string::npos);
    EXPECT_NE(page.find("aria-label=\"Chargement\""), std::string::npos);
    // An exact count of line breaks: adding or removing a line in the page means changing this
    // number.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 47);
    // The page names no address of the app's own content scheme: it has to stand alone and send
    // the web view to the service.
    EXPECT_EQ(page.find("appcontent"), std::string::npos);
}

TEST(AssetBundle, EditingAFileChangesTheAssemblyThatPullsItsDataIn) {
    // The data file is what the build tool watches: an edit of public/ that
    // keeps the file's size must still change it, or the old data would ship
    // with the new index.
    TempDir temp;
    fs::create_directories(temp / "public");
    writeFile(temp / "public" / "a.txt", std::string("first version"));
    // Runs the packing tool as the build does and returns the assembly source it generates. Both
    // runs write to the same output folder, so the second one meets the files of the first.
    const auto pack = [&] {
        const auto r = runCommand(std::string(SOLVANE_ASSET_PACK) + " " + (temp / "public").string() + " " +
                                  (temp / "out").string());
        EXPECT_EQ(r.status, 0) << r.output;
        return text(readFile(temp / "out" / "asset_bundle_data.S"));
    };
    // Kept as text, since the second run works in the same folder and may replace the file.
    const std::string before = pack();
    writeFile(temp / "public" / "a.txt", std::string("other version"));  // same size
    // Moves the time of the last write two seconds on, so the edit counts as newer even where both
    // writes fall within one tick of the file system's clock.
    fs::last_write_time(temp / "public" / "a.txt", fs::last_write_time(temp / "public" / "a.txt") + 2s);
    // Both texts are 13 bytes long, so a source that recorded nothing but sizes would come out the
    // same, and this check would fail.
    EXPECT_NE(pack(), before);
}
