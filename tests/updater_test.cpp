// The update check and download against real loopback HTTP and HTTPS servers
// (tests/update_server.py, with a certificate authority made at test time),
// with packages signed by the minisign command.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "bridge_fixture.h"
#include "content/asset_bundle.h"
#include "content/local_content.h"
#include "test_support.h"
#include "updater/block_map.h"
#include "updater/update_check.h"
#include "updater/update_download.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

namespace {

// The whole minisign file, its comment lines included, becomes one unbroken line (-w0). The tests
// hand over public key and signatures in this form.
std::string b64File(const std::filesystem::path& p) {
    auto r = runCommand("base64 -w0 " + p.string());
    return r.output;
}

// The three servers, a signing key and a signed package.
class UpdateServers {
public:
    // The server starts first and the constructor blocks until it has printed its ports; only then
    // is its folder filled. The order matters because manifest() embeds url(file), which needs the
    // port numbers, and the packages must be signed before their signatures can go into a
    // manifest.
    UpdateServers() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        // The child turns into the Python server, with one pipe as its standard input and the
        // other as its standard output.
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must give up its own copy of the write end. While any copy is open, its
            // standard input never reaches end of file, not even after the destructor closes
            // stdin_.
            close(in[1]);
            close(out[0]);
            execlp("python3", "python3", SOLVANE_SOURCE_DIR "/tests/update_server.py", "--dir", dir.path().c_str(),
                   nullptr);
            // Reached only when execlp fails. _exit ends the forked copy without running the test
            // program's exit handlers or flushing its buffers a second time; 127 is the shell's
            // code for a command that was not found.
            _exit(127);
        }
        // With out[1] closed here, the read loop below also ends when the child dies without
        // printing a line, instead of blocking forever.
        close(in[0]);
        close(out[1]);
        // Held open for the life of the object, because closing it is how the server learns that
        // the tests are over.
        stdin_ = in[1];
        // The server's first line is a JSON object with its three ports. It is read byte by byte
        // up to the newline, so the loop doubles as the wait for the server to be up.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const auto ports = Json::parse(line);
        http = ports["http"];
        https = ports["https"];
        selfSigned = ports["selfsigned"];

        package.resize(200000);
        // A pattern of period 251 makes misplaced bytes visible: offset 60000 holds 60000 % 251 =
        // 11, not 0, so a download that went on from a wrong position would differ from the
        // original.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i % 251);
        writeFile(dir / "package.exe", package);
        writeFile(dir / "empty.exe", std::vector<std::uint8_t>{});
        installer = package;
        installer[0] = 'M', installer[1] = 'Z';  // what a Windows build installs
        writeFile(dir / "setup.exe", installer);
        // -W creates a key without a password, so neither these signatures nor the later `minisign
        // -S` calls in the tests stop at a prompt.
        auto r = runCommand("cd " + dir.path().string() +
                            " && minisign -G -W -p k.pub -s k.key && minisign -S -s k.key -m package.exe"
                            " && minisign -S -s k.key -m empty.exe && minisign -S -s k.key -m setup.exe");
        if (r.status != 0) throw std::runtime_error(r.output);
        pubkey = b64File(dir / "k.pub");
        signature = b64File(dir / "package.exe.minisig");
        emptySignature = b64File(dir / "empty.exe.minisig");
        // Both manifests offer 1.0.24, one step above the 1.0.23 that a Checker claims by default.
        // They differ in the file: only setup.exe starts with the MZ bytes that the installation
        // test needs.
        manifest("latest.json", "1.0.24", "package.exe", signature);
        manifest("install.json", "1.0.24", "setup.exe", b64File(dir / "setup.exe.minisig"));
    }
    ~UpdateServers() {
        // The close has to come before the wait: end of file on its standard input is the only
        // signal the child is given, and waitpid blocks until it has ended.
        close(stdin_);
        int status;
        waitpid(pid_, &status, 0);
    }

    // "selfsigned" is a pseudo-scheme: the address is an https one, on the port of the server
    // whose certificate the test authority did not issue. Anything else but "http" gives the
    // ordinary https port.
    std::string url(const std::string& path, const std::string& scheme = "https") const {
        const int port = scheme == "http" ? http : scheme == "selfsigned" ? selfSigned : https;
        return (scheme == "http" ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port) + "/" + path;
    }
    // Writes or replaces a manifest in the served folder, so a test can change what the next check
    // sees under the same address. The only platform offered is windows-x86_64, and the file's
    // address is always the https one.
    void manifest(const std::string& name, const std::string& version, const std::string& file,
                  const std::string& sig) const {
        const Json m = {{"version", version},
                        {"notes", "Notes " + version},
                        {"pub_date", "2026-08-24T23:43:48.139Z"},
                        {"platforms", {{"windows-x86_64", {{"signature", sig}, {"url", url(file)}}}}}};
        writeFile(dir / name, m.dump(2));
    }
    // Returns what the servers have recorded so far, oldest first. The tests take back() as the
    // last request made before this call and count entries between two calls, so they rely on a
    // fetch of the log not being an entry itself.
    Json log() const {
        auto r = runCommand("curl -s --cacert " + (dir / "ca.pem").string() + " " + url("log"));
        return Json::parse(r.output);
    }

    // As a member it exists before the constructor body starts the server in it, and it is
    // destroyed only after the destructor body has waited for that server to end.
    TempDir dir;
    int http = 0, https = 0, selfSigned = 0;
    std::vector<std::uint8_t> package, installer;
    std::string pubkey, signature, emptySignature;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// Started at first use and shared by the tests of the process. Files and log entries therefore
// pile up from test to test, which is why the tests look at the last entry, at a path of their
// own, or at what came after a noted count.
UpdateServers& servers() {
    static UpdateServers s;
    return s;
}

// Both contexts point at the `settings` of this very object. A test may therefore change the
// settings after construction and the next call sees it, but a copied or moved Checker would still
// point at the original's.
struct Checker {
    UpdaterSettings settings;
    CheckContext context;
    DownloadContext download;
    // Endpoints and version have to parse, since the results are dereferenced directly. An empty
    // list is allowed and serves the tests that only download.
    explicit Checker(std::vector<std::string> endpoints, std::string version = "1.0.23") {
        for (const auto& e : endpoints) settings.endpoints.push_back(*Url::parse(e));
        settings.pubkey = servers().pubkey;
        const std::string ca = (servers().dir / "ca.pem").string();
        context = {.settings = &settings,
                   .currentVersion = *SemVer::parse(version),
                   .appName = "Solvane",
                   .kindName = "nsis",
                   .target = "windows",
                   .caFile = ca};
        download = {.settings = &settings, .caFile = ca};
    }
    // The options belong to one call while the context stays, so a single Checker can run several
    // checks with different options.
    Result<std::optional<PendingUpdate>> check(CheckOptions options = {}) const {
        return checkForUpdate(context, options);
    }
    // Downloads go to `root`, and a resumption waits 10 ms.
    void downloadInto(const fs::path& root) {
        download.downloadRoot = root;
        download.resume.firstPause = std::chrono::milliseconds(10);
    }
};

}  // namespace

// Endpoints are tried in order. A manifest or a 204 settles the check; an error status, a missing
// file or a timeout moves on to the next one, and only when the list is used up does the check
// fail.
TEST(UpdateCheck, EndpointLoop) {
    auto& s = servers();
    CheckOptions quick;
    // 700 ms against a server that sleeps 3000 ms: the slow endpoint is sure to run out of time,
    // while a loopback answer fits in easily.
    quick.timeout = std::chrono::milliseconds(700);

    // The second endpoint would offer 1.0.24, so an empty result shows that it did not count after
    // the 204.
    auto noUpdate = Checker({s.url("status/204"), s.url("latest.json")}).check();
    ASSERT_TRUE(noUpdate.ok()) << noUpdate.error();
    EXPECT_FALSE(noUpdate->has_value());  // 204 ends the check at once

    // The limit holds for each endpoint, not for the whole check: the first one uses up its 700 ms
    // and the second still has time to answer.
    auto second = Checker({s.url("sleep/3000/latest.json"), s.url("latest.json")}).check(quick);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->version, "1.0.24");

    // A 500 followed by a timeout reports the timeout, the more telling of the two failures.
    auto timedOut = Checker({s.url("status/500"), s.url("sleep/3000/latest.json")}).check(quick);
    ASSERT_FALSE(timedOut.ok());
    EXPECT_NE(timedOut.error().find("timed out"), std::string::npos) << timedOut.error();

    // Two plain 404 answers leave no transport error to report, so the general message is given.
    auto none = Checker({s.url("status/404"), s.url("missing.json")}).check();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Could not fetch a valid release JSON from the remote");

    EXPECT_EQ(Checker({}).check().error(), "Updater does not have any endpoints set.");

    // This certificate does not lead to the authority in ca.pem, so the transfer fails before any
    // manifest is read. The same address works once the setting accepts invalid certificates.
    auto refused = Checker({s.url("latest.json", "selfsigned")}).check();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
    Checker lenient({s.url("latest.json", "selfsigned")});
    lenient.settings.dangerousAcceptInvalidCerts = true;
    EXPECT_TRUE(lenient.check().ok());
}

TEST(UpdateCheck, RequestsCarryTheUpdaterTokenAndPlaceholders) {
    auto& s = servers();
    CheckOptions options;
    // Header names are compared without regard to case, so the second pair replaces the first. Its
    // tab is a legal character inside a header value, unlike the line feed tried further down.
    options.headers = {{"X-A", "one"}, {"x-a", "two\tthree"}};
    // The 404 is intended: the check fails, but the server has logged the expanded address, which
    // is all this test looks at. The plus sign of 1.0.23+b must arrive as %2B in the path as well
    // as in the query.
    auto r = Checker({s.url("status/404/{{current_version}}?v={{current_version}}&t={{target}}&k={{bundle_type}}")},
                     "1.0.23+b")
                 .check(options);
    ASSERT_FALSE(r.ok());
    const Json log = s.log();
    // This refers into the copy held by `log`, so it still names the first request after the
    // {{arch}} check below has added another; that one is read from a fresh log.
    const Json& last = log.back();
    EXPECT_EQ(last["path"], "/status/404/1.0.23%2Bb?v=1.0.23%2Bb&t=windows&k=nsis");
    auto arch = Checker({s.url("status/404/{{arch}}")}).check();
    EXPECT_EQ(s.log().back()["path"], "/status/404/x86_64");
    // The agent string stays at 1.0.23 although this Checker's version is 1.0.23+b, which the
    // address above did carry.
    EXPECT_EQ(last["headers"]["User-Agent"], "solvane-updater/1.0.23");
    EXPECT_EQ(last["headers"]["Accept"], "application/json");
    EXPECT_EQ(last["headers"]["x-a"], "two\tthree");  // the later pair replaced the earlier
    EXPECT_FALSE(last["headers"].contains("X-A"));

    CheckOptions bad;
    // A space cannot be part of a header name, and a line feed in a value would begin a new header
    // line. Both are refused with an error instead of being sent.
    bad.headers = {{"Bad Name", "x"}};
    EXPECT_EQ(Checker({s.url("latest.json")}).check(bad).error(), "invalid HTTP header name");
    bad.headers = {{"Good", "line\nfeed"}};
    EXPECT_EQ(Checker({s.url("latest.json")}).check(bad).error(), "failed to parse header value");
    CheckOptions proxy;
    proxy.proxy = "not a url";
    // The proxy is parsed as an address like any other, so a text without a scheme yields the
    // address parser's own message.
    EXPECT_EQ(Checker({s.url("latest.json")}).check(proxy).error(), "relative URL without a base");
}

TEST(UpdateCheck, ManifestDecoding) {
    // Pairs of manifest text and exact error. `name` is another spelling of `version`, so giving
    // both counts as a duplicate. "2026-02-30" is well formed but no real day, hence a different
    // message than for "yesterday". When both `url` and `signature` are absent, `url` is the one
    // reported.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"notes":"x"})", "missing field `version`"},
        {R"({"version":"1.0.24","version":"1.0.25","url":"https://h/x","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"1.0.24","name":"1.0.25","url":"https://h/x","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"1.0.24","pub_date":"yesterday","url":"https://h/x","signature":"s"})",
         "invalid value for `pub_date`: premature end of input"},
        {R"({"version":"1.0.24","pub_date":"2026-02-30T00:00:00Z","url":"https://h/x","signature":"s"})",
         "invalid value for `pub_date`: input is out of range"},
        {R"({"version":"1.0.24"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.24","url":"https://h/x"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.24","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"V1.0.24","url":"https://h/x","signature":"s"})",
         "unexpected character 'V' while parsing major version number"},
        {R"({"version":"1.0.24","platforms":{"windows-x86_64":{"url":"https://h/x"}}})", "missing field `signature`"},
        {R"({"version":"1.0.24","platforms":{"windows-x86_64":{"url":"nope","signature":"s"}}})",
         "relative URL without a base"},
    };
    for (const auto& [text, message] : bad) {
        auto m = decodeManifest(text);
        ASSERT_FALSE(m.ok()) << text;
        EXPECT_EQ(m.error(), message) << text;
    }
    // Every leading lowercase v is dropped ("vv1.0.24" becomes "1.0.24"), whereas the capital V in
    // the list above is an error. The unknown member `other` is ignored.
    auto vv = decodeManifest(R"({"name":"vv1.0.24","url":"https://h/x","signature":"s","other":1})");
    ASSERT_TRUE(vv.ok()) << vv.error();
    EXPECT_EQ(vv->version, "1.0.24");
    // rfind with position 0 tests for a prefix: only the JSON library's error code is compared,
    // not the wording after it.
    EXPECT_EQ(decodeManifest("{").error().rfind("[json.exception.parse_error.101]", 0), 0u);
}

// Covers two decisions: whether the offered version counts as an update, and which entry of
// `platforms` is used.
TEST(UpdateCheck, VersionDecisionAndPlatformsWithTheBundledManifest) {
    auto& s = servers();
    // The version, file name, date and text expected below are those of the manifest compiled into
    // the application. Replacing that asset means changing them here too.
    writeFile(s.dir / "bundled.json", text(*compiledAssetBundle().get("/downloads/latest.json")));
    const Checker checker({s.url("bundled.json")});
    // The bundled manifest offers 1.0.22 to a 1.0.23 application, so this is an older version and
    // not an error.
    auto older = checker.check();
    ASSERT_TRUE(older.ok()) << older.error();
    EXPECT_FALSE(older->has_value());

    CheckOptions downgrade;
    // With downgrades allowed, the same 1.0.22 is offered to 1.0.23.
    downgrade.allowDowngrades = true;
    auto offered = checker.check(downgrade);
    ASSERT_TRUE(offered.ok()) << offered.error();
    ASSERT_TRUE(offered->has_value());
    // Two dereferences, one for the Result and one for the optional in it. `p` lives inside
    // `offered`, which has to outlast it.
    const PendingUpdate& p = **offered;
    EXPECT_EQ(p.version, "1.0.22");
    EXPECT_EQ(p.downloadUrl.path(), "/downloads/Zeduvuv_1.0.22_x64-setup.exe");  // from windows-x86_64
    auto info = updateInfo(7, p);
    ASSERT_TRUE(info.ok());
    // Compared as dumped text, so the order of the members counts as well as their values. The 7
    // is simply the resource id passed in.
    EXPECT_EQ(info->dump(), Json({{"rid", 7},
                                  {"currentVersion", "1.0.23"},
                                  {"version", "1.0.22"},
                                  {"date", "2026-08-24T23:43:48.139Z"},
                                  {"body", "Solvane 1.0.22 \u2014 am\u00e9liorations et corrections."},
                                  {"rawJson", p.rawJson}})
                                .dump());

    // Offered version, current version, whether it is an update. A pre-release ranks below its
    // release, so 1.0.24-beta.1 beats 1.0.23 but 1.0.23-beta.1 does not. Build metadata counts
    // here, although semantic versioning gives it no precedence: 1.0.23+build5 is newer than
    // 1.0.23.
    const std::vector<std::tuple<std::string, std::string, bool>> versions = {{"1.0.23", "1.0.23", false},
                                                                              {"1.0.23+build5", "1.0.23", true},
                                                                              {"1.0.24-beta.1", "1.0.23", true},
                                                                              {"1.0.23-beta.1", "1.0.23", false},
                                                                              {"v1.0.24", "1.0.23", true}};
    for (const auto& [offeredVersion, current, expected] : versions) {
        // The same file is rewritten on each pass, and each pass builds a new Checker because the
        // current version is fixed at construction.
        s.manifest("v.json", offeredVersion, "package.exe", s.signature);
        auto r = Checker({s.url("v.json")}, current).check();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), expected) << offeredVersion;
    }
    s.manifest("v.json", "1.0.23", "package.exe", s.signature);
    EXPECT_FALSE(Checker({s.url("v.json")}).check(downgrade)->has_value());  // equal is no update either way

    // This manifest has an address and a signature at the top level as well as a `platforms`
    // object without a Windows entry. Once `platforms` is there, the top-level pair is no
    // fallback.
    writeFile(s.dir / "other.json", R"({"version":"1.0.0","url":"https://h/top","signature":"s",
        "platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}}})");
    // Two keys are tried, first the one with the bundle kind, then the plain one. The version
    // 1.0.0 would be no update for 1.0.23, yet the missing platform is what gets reported.
    EXPECT_EQ(Checker({s.url("other.json")}).check().error(),
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
              "response `platforms` object");
    CheckOptions target;
    // A target named by the caller is looked up exactly as given, so the message names that one
    // key and no fallbacks.
    target.target = "darwin-aarch64";
    EXPECT_EQ(Checker({s.url("other.json")}).check(target).error(),
              "the platform `darwin-aarch64` was not found in the response `platforms` object");
    writeFile(s.dir / "android.json", text(*compiledAssetBundle().get("/downloads/latest-android.json")));
    // The Android manifest carries no updater signature, so pointing the updater at it ends in an
    // error and not in an offer.
    EXPECT_EQ(Checker({s.url("android.json")}).check().error(),
              "the `signature` field was not set on the updater response");
}

namespace {
// Makes an update record without running a check, so that a test can pair any address with any
// signature. Application name and versions stay at their defaults unless the test sets them; the
// address must parse.
PendingUpdate pendingFor(const std::string& url, const std::string& signature) {
    PendingUpdate p;
    p.downloadUrl = *Url::parse(url);
    p.signature = signature;
    return p;
}
}  // namespace

// The events of a download that arrived whole: one Started with the
// package's length, Progress events that count each byte once, one Finished.
void expectOneWholeTransfer(const std::vector<Json>& events, std::size_t length) {
    // Started, at least one Progress and Finished. A failed ASSERT leaves only this helper; the
    // calling test carries on.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().dump(), Json({{"event", "Started"}, {"data", {{"contentLength", length}}}}).dump());
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    std::size_t sum = 0;
    // Runs over everything between the first and the last event, so a second Started or an early
    // Finished shows up as an event that is not Progress.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        sum += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, length);
}

// What a download left in its folder: the names of the folders in it.
std::vector<std::string> leftIn(const std::filesystem::path& root) {
    // Looks at one level only and lists plain files too, in no particular order. Callers therefore
    // compare counts or a single name.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root)) names.push_back(entry.path().filename());
    return names;
}

// A hostile map at the size limit: 838,000 blocks of 256 bytes, each one
// `older` has, claiming about 215 MB whatever the package is.
BlockMap mapOfTinyBlocksOf(const std::vector<std::uint8_t>& older) {
    // Minimum equal to maximum leaves the cutter no choice: each block is 256 bytes, except
    // possibly the last.
    const BlockCut tiny{.minimum = 256, .maximum = 256, .gearBits = 8};
    const BlockMap olderTiny = cutIntoBlocks(older, tiny);
    BlockMap map{tiny, 0, {}};
    for (std::uint32_t i = 0; i < 838000; ++i) {
        // The last block is left out because it may be shorter: 600,000 bytes give 2343 full
        // blocks and one of 192. `older` must therefore yield at least two blocks, or the modulus
        // would be zero.
        const Block& b = olderTiny.blocks[i % (olderTiny.blocks.size() - 1)];
        // The running length is the offset of the next block (0, 256, 512 and so on), so the map
        // is consistent in itself. 838,000 blocks of 256 bytes claim 214,528,000 bytes, and only a
        // comparison with the real package reveals the lie.
        map.blocks.push_back({map.fileLength, b.length, b.hash});
        map.fileLength += b.length;
    }
    return map;
}

// A bridge whose updater group (`options`, the test server's trust anchor
// added) checks `endpoint` with the test key.
FixtureOptions updaterFixture(const std::string& endpoint,
                              UpdaterGroupOptions options = {.installer = launchedInstaller()}) {
    auto& s = servers();
    // Set before the options are moved into the group below, and in place of whatever the caller
    // put there.
    options.caFile = (s.dir / "ca.pem").string();
    std::vector<CommandGroup> plugins;
    plugins.push_back(updaterGroup(std::move(options)));
    return FixtureOptions{.form = SchemeUrlForm::LocalhostSubdomain,
                          .plugins = std::move(plugins),
                          .adjustContext = [endpoint, pubkey = s.pubkey](AppContext& context) {
                              // The braces make a JSON array with one endpoint. Endpoint and key
                              // are captured by value because this function may be called after
                              // updaterFixture has returned.
                              context.config.plugins["updater"]["endpoints"] = {endpoint};
                              context.config.plugins["updater"]["pubkey"] = pubkey;
                          }};
}

TEST(UpdateDownload, EventsStatusAndVerification) {
    auto& s = servers();
    Checker checker({});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    // Runs one download and returns the result with the events seen. The result owns the package,
    // so the folder lives on for as long as the caller keeps that result.
    const auto run = [&](const std::string& url, const std::string& sig, DownloadOptions options = {}) {
        std::vector<Json> events;
        // Packages of earlier runs are still held and their folders still there, so each run is
        // judged by the difference: one folder more after a success, none after a failure.
        const std::size_t held = leftIn(downloads.path()).size();
        PendingUpdate update = pendingFor(url, sig);
        // Name and version become the start of the folder's name, which is checked below as
        // "Solvane-1.0.24-download-".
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
        // owner_all alone means mode 0700: neither the group nor others can enter the folder and
        // exchange the file.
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

    // Without a Content-Length the total is unknown, so Started carries null. The end of the body
    // then counts as the end of the package, and the signature decides whether it was whole.
    auto [noLength, noLengthEvents] = run(s.url("nolength/package.exe"), s.signature);
    EXPECT_TRUE(noLength.ok()) << noLength.error();
    EXPECT_EQ(noLengthEvents.front().dump(), R"({"event":"Started","data":{"contentLength":null}})");

    // An empty body produces no Started and no Progress, just Finished. Size zero also has to work
    // for the mapping, which yields an empty span.
    auto [empty, emptyEvents] = run(s.url("empty.exe"), s.emptySignature);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_TRUE(empty->map()->span().empty());
    ASSERT_EQ(emptyEvents.size(), 1u);
    EXPECT_EQ(emptyEvents[0].dump(), R"({"event":"Finished"})");

    // A refused status is reported before any event, so the page never sees the start of a
    // transfer that has no package.
    auto [missing, missingEvents] = run(s.url("nothing.exe"), s.signature);
    EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");
    EXPECT_TRUE(missingEvents.empty());
    // 599 has no standard reason phrase, so the message uses a placeholder in its place.
    auto [odd, oddEvents] = run(s.url("status/599"), s.signature);
    EXPECT_EQ(odd.error(), "`Download request failed with status: 599 <unknown status code>`");

    // The server closes the connection before the announced length is reached. Some progress may
    // have been reported by then, but Finished must not follow.
    auto [cut, cutEvents] = run(s.url("cut/package.exe"), s.signature);
    ASSERT_FALSE(cut.ok());
    for (const auto& e : cutEvents) EXPECT_NE(e["event"], "Finished") << cut.error();

    // The signature is genuine and made with the right key, but for empty.exe. It is the content
    // that does not match, and this can only be known after the last byte.
    auto [wrong, wrongEvents] = run(s.url("package.exe"), s.emptySignature);
    EXPECT_EQ(wrong.error(), "The signature verification failed");
    EXPECT_EQ(wrongEvents.back().dump(), R"({"event":"Finished"})");  // finished, then refused

    auto [selfSigned, selfEvents] = run(s.url("package.exe", "selfsigned"), s.signature);
    EXPECT_FALSE(selfSigned.ok());
    EXPECT_TRUE(selfEvents.empty());

    DownloadOptions headers;
    // The page's Accept replaces the default one. Repeated names are both sent here, whereas in a
    // check the later pair replaces the earlier.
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
    // Assigning an error destroys the package a result held, and its folder with it. The four
    // results reset here are the downloads that succeeded; a further successful run added above
    // has to be released as well, or this fails.
    EXPECT_TRUE(leftIn(downloads.path()).empty());

    // A folder that cannot be written is the download's error, before any event.
    checker.download.downloadRoot = downloads.path() / "missing";
    auto [nowhere, nowhereEvents] = run(s.url("package.exe"), s.signature);
    // Only the start is compared, since the message may go on after the system's text.
    EXPECT_EQ(nowhere.error().rfind("No such file or directory (os error 2)", 0), 0u) << nowhere.error();
    EXPECT_TRUE(nowhereEvents.empty());
}

// The same check and download as above, but as a page sees them: commands go through the bridge,
// and results come back as resource ids and channel messages.
TEST(UpdateCommands, CheckThenDownloadThroughTheBridge) {
    auto& s = servers();
    // The settings of this application name the test server and its key.
    BridgeFixture f(updaterFixture(s.url("latest.json")));

    const auto call = [&](const std::string& command, const Json& args) { return f.await(command, args); };
    const InvocationReply info = call("plugin:updater|check", Json::object());
    ASSERT_EQ(info.kind, InvocationReply::Kind::JsonValue) << info.error.dump();
    const Json updateInfo = Json::parse(info.json);
    EXPECT_EQ(updateInfo["version"], "1.0.24");
    // The id under which the update record sits in the page's resource table. The later commands
    // take this number instead of the record.
    const ResourceId rid = updateInfo["rid"];

    // Early failures end the channel too: a page waiting for its end is not left waiting.
    struct Early {
        Json args;
        std::string error;
    };
    // In turn: an id that names nothing, headers given as a text instead of pairs, and a negative
    // time limit. All are found before any transfer starts.
    const std::vector<Early> early = {
        {{{"rid", rid + 1}, {"onEvent", "__CHANNEL__:9"}}, invalidResourceId(rid + 1)},
        {{{"rid", rid}, {"onEvent", "__CHANNEL__:9"}, {"headers", "X-A: 1"}}, "invalid args `headers`"},
        {{{"rid", rid}, {"onEvent", "__CHANNEL__:9"}, {"timeout", -1}}, "invalid args `timeout`"},
    };
    for (const auto& e : early) {
        // Clears the scripts of earlier calls, so that the comparison below sees just this
        // command's messages. The end message with index 0 means that no event was sent before it.
        f.webview->clear();
        const InvocationReply refused = call("plugin:updater|download_and_install", e.args);
        // Compares only as many characters as are expected, because an argument error may go on
        // with details.
        EXPECT_EQ(refused.error.get<std::string>().substr(0, e.error.size()), e.error) << refused.error;
        EXPECT_EQ(f.webview->scripts(),
                  std::vector<std::string>{"window.__BRIDGE_INTERNALS__.runCallback(9, { end: true, index: 0 })"});
    }
    f.webview->clear();
    const InvocationReply downloaded = call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
    ASSERT_EQ(downloaded.kind, InvocationReply::Kind::JsonValue) << downloaded.error.dump();
    const ResourceId packageRid = Json::parse(downloaded.json);
    // The reply is a second id, this time for the downloaded package, kept in the table of the
    // webview "main" like the update record.
    auto package = f.app->webviewResources("main").get<DownloadedPackage>(packageRid);
    ASSERT_TRUE(package.ok());
    EXPECT_EQ(readFile((*package)->file.path()), s.package);
    const auto scripts = f.webview->scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_NE(scripts.front().find("{\"event\":\"Started\""), std::string::npos);
    // The index in the end message counts the messages before it. That depends on how many
    // Progress events were sent, so the number is left out.
    EXPECT_TRUE(scripts.back().starts_with("window.__BRIDGE_INTERNALS__.runCallback(9, { end: true, index: "));
    EXPECT_TRUE(f.app->webviewResources("main").get<PendingUpdate>(rid).ok());  // the record stays
}

// Ends the process as an installation asks: records how, then never returns
// (the command's thread waits here until the test process ends).
class EndingProcess final : public ProcessControl {
public:
    // The path contains a space on purpose, so that the quoting in the installer's parameters can
    // be checked.
    std::vector<std::string> startupArguments() const override { return {"--open", "C:\\My Files\\a.txt"}; }
    bool requestExit(int) override { return true; }
    void restartOnExit() override {}
    void cleanupBeforeExit() override { ++cleanups; }
    [[noreturn]] void exitNow(int code) override { terminate(code); }
    [[noreturn]] void terminate(int code) override {
        // A promise takes a value only once, so one EndingProcess can serve a single ending. A
        // second call would throw.
        ended.set_value(code);
        // The function is declared noreturn, so it must not come back; sleeping stands for a
        // process that is gone.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    void showWindows(bool) override {}
    // Raised on the command's thread and read on the test's thread, hence atomic.
    std::atomic<int> cleanups = 0;
    std::promise<int> ended;
};

// Goes through one installation in stages: wrong ids, a launch that is refused, then one that
// works while a second request arrives. After each stage the test checks what has been kept and
// what is gone.
TEST(UpdateCommands, InstallOnWindowsLaunchesTheInstallerThenEndsAndAFailedLaunchKeepsEverything) {
    auto& s = servers();
    static EndingProcess process;  // outlives the command's thread, which never ends
    struct Launch {
        fs::path file;
        std::string parameters;
        bool keptBefore;  // the package was kept before the launch
    };
    // Held by shared pointers because the launch function below keeps using the list and the flag
    // on the command's thread, which does not end with the test.
    auto launches = std::make_shared<std::vector<Launch>>();
    auto launchWorks = std::make_shared<std::atomic<bool>>(false);
    static const TempDir data;  // (the command's thread may outlive the test)
    const fs::path kept = data.path() / "updates" / "last-installer";
    writeFile(kept, "the installer of the update before");
    BridgeFixture f(updaterFixture(
        s.url("install.json"),
        {.installer =
             launchedInstaller({.openInstaller =
                                    [launches, launchWorks, kept](const fs::path& file, const std::string& parameters) {
                                        // Notes at the moment of the launch whether the kept file
                                        // already holds the new installer. This is how the order
                                        // of keeping and launching is proved afterwards.
                                        launches->push_back({file, parameters, readFile(kept) == servers().installer});
                                        if (!*launchWorks) return Result<void>(fail("cannot open: refused here"));
                                        // (a slow launch: another installation meanwhile is refused)
                                        std::this_thread::sleep_for(std::chrono::seconds(1));
                                        return Result<void>();
                                    },
                                .keepInstallerAt = kept}),
         .control = &process}));
    const auto call = [&](const std::string& command, const Json& args) { return f.await(command, args); };
    // Checking and downloading come first, since an installation needs both ids: the update record
    // and the package.
    const ResourceId updateRid = Json::parse(call("plugin:updater|check", Json::object()).json)["rid"];
    const InvocationReply downloaded =
        call("plugin:updater|download", {{"rid", updateRid}, {"onEvent", "__CHANNEL__:9"}});
    ASSERT_EQ(downloaded.kind, InvocationReply::Kind::JsonValue) << downloaded.error.dump();
    const ResourceId packageRid = Json::parse(downloaded.json);
    ResourceTable& table = f.app->webviewResources("main");
    // Taken while the record exists, because after a successful launch the path is needed to see
    // that the folder has gone.
    const fs::path folder = (*table.get<DownloadedPackage>(packageRid))->file.folder();

    // Ids that name nothing, or something of another kind.
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid + 1}}).error,
              invalidResourceId(packageRid + 1));
    // An id that exists but belongs to a package is no better than an unknown one when an update
    // is expected, and gives the same error.
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", packageRid}, {"bytesRid", packageRid}}).error,
              invalidResourceId(packageRid));
    EXPECT_TRUE(launches->empty());

    // A launch that fails is the page's error; the records and the package stay.
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid}}).error,
              "cannot open: refused here");
    ASSERT_EQ(launches->size(), 1u);
    EXPECT_TRUE(table.get<PendingUpdate>(updateRid).ok());
    EXPECT_TRUE(table.get<DownloadedPackage>(packageRid).ok());
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_EQ(process.cleanups.load(), 0);
    // The page can try again with the same ids, so the package must still be in its place and
    // complete. The second installation below does just that.
    EXPECT_EQ(readFile((*table.get<DownloadedPackage>(packageRid))->file.path()), s.installer);
    EXPECT_EQ(text(readFile(kept)), "the installer of the update before");  // (this one did not open)

    // A launch that works: the download's folder goes, the clean-up runs, and the process ends with 0.
    *launchWorks = true;
    // Sent without waiting, because a successful installation ends the process and never answers.
    // An answer of any kind fails the test.
    f.dispatch(
        "plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid}},
        InvocationSettler([](InvocationReply) { ADD_FAILURE() << "an installation that ends the process answers"; }));
    // The first installation is by now inside its launch, which takes one second, so the request
    // that follows falls in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call("plugin:updater|install", {{"updateRid", updateRid}, {"bytesRid", packageRid}}).error,
              "an update is already being installed");
    auto ended = process.ended.get_future();
    // Everything read after this line was written by the command's thread before it set the
    // promise. Waiting here is what makes it possible to read `launches` and the folders.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    // One clean-up in total: it ran for the launch that worked and had not run for the one that
    // was refused.
    EXPECT_EQ(process.cleanups.load(), 1);
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_EQ(launches->size(), 2u);
    const Launch& launched = launches->back();
    // The installer runs from a folder of its own, not from the download's folder, which has just
    // been found gone.
    EXPECT_TRUE(launched.file.parent_path().filename().string().starts_with("Solvane-1.0.24-updater-"))
        << launched.file;
    EXPECT_EQ(readFile(launched.file), s.installer);
    // The application's start arguments follow /ARGS, and the one with a space is put in quotes so
    // that the installer receives it as a single argument.
    EXPECT_EQ(launched.parameters, "/P /R /UPDATE /ARGS --open \"C:\\My Files\\a.txt\"");
    // Kept by a move before the launch, nothing slow after it.
    EXPECT_TRUE(launched.keptBefore);
    EXPECT_FALSE(fs::exists(kept.string() + ".before"));
    // A launched file has to outlive the process that launched it, so the test itself removes the
    // folders of both launches.
    for (const auto& l : *launches) fs::remove_all(l.file.parent_path());
    // The opened installer's package is kept: the next update takes its blocks from it.
    EXPECT_EQ(readFile(kept), s.installer);
}

TEST(UpdateDownload, ServersThatSendTooMuchOrStall) {
    auto& s = servers();
    Checker checker({});
    // One second against a server that pauses for 20: the stall limit is what must end this
    // transfer, since no time limit is given.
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
    // The extra bytes are dropped and not treated as damage, so the package still passes its
    // signature.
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
    // A pause of 1.5 seconds is below the limit of 5 seconds now in force, so the transfer goes on
    // to its end.
    auto [paused, pausedEvents] = run(s.url("stall/1500/package.exe"));
    EXPECT_TRUE(paused.ok()) << paused.error();
}

// The server cuts the first answer at a given percentage, and each scenario says how it treats the
// second request. The log shows what was asked; the events and the file show what came of it.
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
    // The range starts where the cut was: 30 % of 200,000 bytes is 60,000, so the second request
    // says "bytes=60000-". If-Range carries the entity tag, or the modification date when that is
    // what the server gave, so that a package changed meanwhile is sent whole and not joined to
    // old bytes.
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
    // Put in the query, this makes each case's path unique in the shared log, so that the filter
    // below picks only the requests of this case.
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
        // An ASSERT, because requests[1] is read right after it. The cases all expect at least two
        // requests.
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_FALSE(requests[0]["headers"].contains("Range"));
        EXPECT_EQ(requests[1]["headers"].value("Range", ""), c.range);
        EXPECT_EQ(requests[1]["headers"].value("If-Range", ""), c.ifRange);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            // Searched for, not compared, because the HTTP client's message continues with the
            // number of bytes still missing.
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            for (const auto& e : events) EXPECT_NE(e["event"], "Finished");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), s.package);
        // The page must not notice the resumption. In "no-ranges", 100,000 bytes arrive first and
        // then the file starts over, yet Progress still adds up to 200,000.
        expectOneWholeTransfer(events, s.package.size());
    }

    // No resumption beyond the page's time, nor of a range the page asked for itself.
    checker.download.resume.firstPause = std::chrono::milliseconds(5000);
    DownloadOptions timed;
    // The first pause of 5 seconds does not fit into the page's 3 seconds, so the error of the cut
    // is returned at once and no second request is made.
    timed.timeout = std::chrono::milliseconds(3000);
    DownloadOptions ranged;
    // The page's own Range already says which bytes it wants, so a resumption with another one
    // would give it something else.
    ranged.headers = std::vector<std::pair<std::string, std::string>>{{"Range", "bytes=0-"}};
    for (const auto& options : {timed, ranged}) {
        const std::string path = "resume/ranges/50/package.exe?" + std::to_string(++run);
        auto r = downloadAndVerify(checker.download, pendingFor(s.url(path), s.signature), options, [](const Json&) {});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("transfer closed with"), std::string::npos) << r.error();
        std::size_t requests = 0;
        // Adds one for each log entry with this path. A single request proves that nothing was
        // resumed.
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
    // The first two edits shift what follows them: byte 200,000 of the release sits at 203,000 in
    // the older file, and byte 400,000 at 399,000. Blocks can only be found by their content, not
    // by their position.
    older.insert(older.begin() + 100000, 3000, 0x11);
    older.erase(older.begin() + 300000, older.begin() + 304000);
    for (std::size_t i = 500000; i < 500100; ++i) older[i] ^= 0xFF;
    const TempDir downloads;
    writeFile(downloads.path() / "older", older);
    // Publishes the same release under another name, with a map of the test's choice beside it.
    // Only the package is signed: a map is a hint on how to build the file, and the signature over
    // the result decides.
    const auto publish = [&](const std::string& name, const std::optional<BlockMap>& map) {
        writeFile(s.dir / name, release);
        if (map) writeFile(s.dir / (name + ".blockmap"), encodeBlockMap(*map));
        ASSERT_EQ(runCommand("cd " + s.dir.path().string() + " && minisign -S -s k.key -m " + name).status, 0);
    };
    const BlockMap good = cutIntoBlocks(release);
    // A forged map: its second block claims the hash of one the older file has
    // elsewhere, so the built file is wrong and fails its signature.
    BlockMap forged = good;
    const BlockMap olderMap = cutIntoBlocks(older);
    // Block 1 takes hash and length from a block of the older file, and block 2 absorbs the
    // difference in length. If block 1 shrinks by 1000 bytes, block 2 grows by 1000, so the total
    // stays right. Otherwise the map would be dropped as unsound before anything was built from
    // it.
    forged.blocks[1].hash = olderMap.blocks[20].hash;
    forged.blocks[1].length = olderMap.blocks[20].length;
    forged.blocks[2].length += good.blocks[1].length - olderMap.blocks[20].length;
    for (std::size_t i = 2; i < forged.blocks.size(); ++i)
        forged.blocks[i].offset = forged.blocks[i - 1].offset + forged.blocks[i - 1].length;
    // Another: its second block has the first half of the name of one the
    // older file has, and not the second (found, then not taken).
    BlockMap halfForged = forged;
    // One flipped bit in byte 15 leaves the bytes before it equal. A search by the first half
    // still finds the older block, and the comparison of the full hash has to reject it.
    halfForged.blocks[1].hash[15] ^= 1;
    BlockMap unsound = good;
    unsound.fileLength += 1;  // its blocks do not add up: no map at all
    // A map that lies about the package's length (about 215 MB claimed for 600,000 bytes).
    publish("lying.exe", mapOfTinyBlocksOf(older));
    publish("built.exe", good);
    publish("forged.exe", forged);
    publish("half-forged.exe", halfForged);
    publish("unsound.exe", unsound);
    publish("unmapped.exe", std::nullopt);

    Checker checker({});
    checker.download.downloadRoot = downloads.path();
    // Names the file whose blocks may be reused. It is asked for through a function and may name
    // none, hence the optional.
    checker.download.differentialBase = [&] { return std::optional(downloads.path() / "older"); };
    std::vector<std::string> notes;
    // Collects the lines that tell how a download was made, since the finished file looks the same
    // whether it was built or fetched whole.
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
    // An empty note means that nothing may be reported: a missing or unsound map is silently
    // passed over. Whatever the map says, each case has to end with the correct release.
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
        // Signature files are stored by plain file name, so "flood/built.exe" uses the signature
        // of built.exe while its address keeps the prefix.
        const std::string file = fs::path(c.path).filename();
        notes.clear();
        // The log is shared by the whole run. Its length at this point marks where the requests of
        // this case begin.
        const std::size_t before = s.log().size();
        std::vector<Json> events;
        auto r = downloadAndVerify(checker.download, pendingFor(s.url(c.path), b64File(s.dir / (file + ".minisig"))),
                                   timed, [&](const Json& e) { events.push_back(e); });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), release);  // verified against the signature over the whole file
        expectOneWholeTransfer(events, release.size());
        const Json log = s.log();
        std::vector<Json> requests(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
        ASSERT_GE(requests.size(), 2u);
        // The map is asked for first, under the package's address with ".blockmap" added, because
        // it decides how the rest is fetched.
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
        // Takes the header apart after the six characters of "bytes=", one comma-separated item at
        // a time. Both ends of a range are included, hence the + 1: "100-199" is 100 bytes.
        for (std::string_view rest = std::string_view(ranges).substr(6); !rest.empty(); ++count) {
            const auto comma = rest.find(',');
            const auto item = rest.substr(0, comma);
            const auto dash = item.find('-');
            fetched +=
                std::stoull(std::string(item.substr(dash + 1))) - std::stoull(std::string(item.substr(0, dash))) + 1;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        // The three edits lie far apart, so each one costs at least one range of its own.
        EXPECT_GE(count, 3u);
        // Less than 120,000 of the 600,000 bytes may come from the network; the edits touched only
        // a few thousand.
        EXPECT_LT(fetched, release.size() / 5) << ranges;
        // The figures in the note have to agree with the ranges the server was really asked for.
        EXPECT_NE(notes[0].find(std::to_string(fetched) + " fetched in " + std::to_string(count) + " ranges"),
                  std::string::npos)
            << notes[0];
    }
}

// The first part bounds the memory that many downloads with huge maps may take together. The
// second lets the older file change under its readers. In both, each download must still deliver
// the right package.
TEST(UpdateDownload, HostileMapsAndAnOldFileThatChangesCostLittle) {
    auto& s = servers();
    const std::vector<std::uint8_t> release = noise(600000, 7);
    const TempDir downloads;
    // The older file equals the release, so each block the map names can be found in it. That
    // makes the whole map usable and planning from it as costly as possible.
    writeFile(downloads.path() / "older", release);
    writeFile(s.dir / "hostile.exe", release);
    writeFile(s.dir / "hostile.exe.blockmap", encodeBlockMap(mapOfTinyBlocksOf(release)));
    ASSERT_EQ(runCommand("cd " + s.dir.path().string() + " && minisign -S -s k.key -m hostile.exe").status, 0);
    const std::string signature = b64File(s.dir / "hostile.exe.minisig");

    Checker checker({});
    checker.download.downloadRoot = downloads.path();
    checker.download.differentialBase = [&] { return std::optional(downloads.path() / "older"); };

    // 32 at once: one plans from its map at a time, the others download
    // whole; the process's peak memory stays far below what 32 plans took.
    std::ofstream("/proc/self/clear_refs") << "5";  // (resets the peak the kernel reports)
    std::vector<std::thread> downloads32;
    std::atomic<int> whole = 0;
    for (int i = 0; i < 32; ++i)
        downloads32.emplace_back([&] {
            auto r = downloadAndVerify(checker.download, pendingFor(s.url("hostile.exe"), signature), {},
                                       [](const Json&) {});
            // The result is read and compared within the thread, and the package is released when
            // the lambda ends.
            whole += r.ok() && readFile(r->path()) == release;
        });
    for (auto& t : downloads32) t.join();
    EXPECT_EQ(whole.load(), 32);
    std::ifstream status("/proc/self/status");
    std::uint64_t peakKiB = 0;
    // VmHWM is the peak resident memory in KiB. stoull skips the blanks after the colon and stops
    // at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) peakKiB = std::stoull(line.substr(6));
    std::printf("peak memory of 32 downloads with hostile maps: %llu MiB\n",
                static_cast<unsigned long long>(peakKiB / 1024));
    // A limit of 400 MiB for all 32 together, with a map of 838,000 blocks in play. It holds only
    // if they do not all plan at the same time.
    EXPECT_LT(peakKiB, 400u * 1024);

    // An older file that is cut and written again while downloads read it:
    // they fall back to whole downloads, and nothing ends the process.
    std::atomic<bool> done = false;
    std::thread changer([&] {
        while (!done) {
            std::error_code ec;
            // Cuts the file to 1000 bytes before it is written again. On Linux, touching a mapped
            // page beyond the new end raises SIGBUS, which would end the process if a reader
            // relied on a plain mapping.
            fs::resize_file(downloads.path() / "older", 1000, ec);
            writeFile(downloads.path() / "older", release);
        }
    });
    for (int i = 0; i < 5; ++i) {
        auto r =
            downloadAndVerify(checker.download, pendingFor(s.url("hostile.exe"), signature), {}, [](const Json&) {});
        // Not an ASSERT: leaving the test here would destroy a thread that is still joinable,
        // which terminates the program.
        EXPECT_TRUE(r.ok()) << r.error();
    }
    // Has to be set before the join, since the thread's loop has no other end.
    done = true;
    changer.join();
}

TEST(UpdateDownload, APageThatGoesEndsItsTransfersAtOnce) {
    auto& s = servers();
    Checker checker({s.url("trickle/latest.json")});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    std::atomic<bool> gone = false;
    // One flag serves both contexts, which ask for it through a function. It is atomic because
    // another thread raises it.
    checker.context.cancelled = checker.download.cancelled = [&] { return gone.load(); };
    std::thread going([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gone = true;
    });
    // A check and a download of a trickle (a byte every half second, above the stall limit).
    auto checked = checker.check();
    // The check is the one interrupted in mid-transfer. By the time it returns the flag is up, so
    // the download must end with the same text and leave no folder behind.
    auto downloaded = downloadAndVerify(checker.download, pendingFor(s.url("trickle/package.exe"), s.signature), {},
                                        [](const Json&) {});
    // Joined before the assertions, because a failed ASSERT returns from the test and must not
    // leave a joinable thread.
    going.join();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), kCancelledText);
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.error(), kCancelledText);
    EXPECT_TRUE(leftIn(downloads.path()).empty());
    // A pause before resuming ends too.
    checker.download.resume.firstPause = std::chrono::milliseconds(60000);
    // The flag is still up, so the 60-second pause after the cut is not sat out.
    auto resumed = downloadAndVerify(
        checker.download, pendingFor(s.url("resume/ranges/50/package.exe?gone"), s.signature), {}, [](const Json&) {});
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error(), kCancelledText);
}

// When a page goes, the transfers it started must end and give their slots back. Otherwise 32 slow
// checks would shut out the next page.
TEST(UpdateCommands, APageThatGoesFreesTheSlotsOfItsCommands) {
    auto& s = servers();
    BridgeFixture f(updaterFixture(s.url("trickle/latest.json")));
    // Every slot taken by a check of a trickle (a command of an earlier test
    // may hold one: what is refused is counted); then the page goes.
    std::atomic<int> ended = 0;
    // Sized in advance so that each answer writes only its own element. The counter rises after
    // the write, so once it reaches 32 all the texts are there.
    std::vector<std::string> errors(32);
    const std::string busy = "too many commands are running";
    for (std::size_t i = 0; i < 32; ++i)
        f.dispatch("plugin:updater|check", Json::object(), InvocationSettler([&, i](InvocationReply c) {
                       errors[i] = c.error.is_string() ? c.error.get<std::string>() : "";
                       ++ended;
                   }));
    // Refusals come at once, while a check of a trickle cannot have finished by now, so what has
    // ended after half a second was refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int refusedAtOnce = ended.load();
    EXPECT_LE(refusedAtOnce, 2);
    f.app->webviewResources("main").clear();  // what the shell does when the page's document goes
    // Waits up to five seconds (100 times 50 ms) and stops as soon as all have answered.
    for (int i = 0; i < 100 && ended.load() < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ended.load(), 32);
    int cancelled = 0;
    for (const auto& e : errors) {
        cancelled += e == kCancelledText;
        if (e != kCancelledText) {
            EXPECT_TRUE(e.starts_with(busy)) << e;
        }
    }
    // Each command that had a slot must have been cancelled: with one refused at once, 31 are
    // expected.
    EXPECT_EQ(cancelled, 32 - refusedAtOnce);
    // The next page's command gets a slot and runs.
    const InvocationReply next = f.await("plugin:updater|check", Json{{"timeout", 1500}});
    // A timeout is the proof wanted here: the command got a slot and ran until its own limit,
    // neither refused as too many nor cancelled with the page before.
    EXPECT_NE(next.error.get<std::string>().find("timed out"), std::string::npos) << next.error;
}

TEST(UpdateDownload, ATimeLimitBeyondTheClockIsNoLimit) {
    auto& s = servers();
    Checker checker({});
    const TempDir downloads;
    checker.downloadInto(downloads.path());
    DownloadOptions options;
    options.timeout = std::chrono::milliseconds(INT64_MAX);
    // In nanoseconds 9.3e12 ms is 9.3e18, just above the largest 64-bit value of about 9.22e18. A
    // deadline reckoned that way would overflow, possibly into the past, and end the download at
    // once. INT64_MAX is the extreme case.
    for (const auto limit : {std::chrono::milliseconds(9'300'000'000'000), std::chrono::milliseconds(INT64_MAX)}) {
        options.timeout = limit;
        auto r = downloadAndVerify(checker.download, pendingFor(s.url("package.exe"), s.signature), options,
                                   [](const Json&) {});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(readFile(r->path()), s.package);
    }
}

TEST(UpdateCheck, HostileAndUnluckyServers) {
    auto& s = servers();
    // An endless body ends the check with an error; the client lives on.
    auto endless = Checker({s.url("endless")}).check();
    ASSERT_FALSE(endless.ok());
    // The size is limited while the body is read, since an endless one has no length to look at
    // beforehand.
    EXPECT_EQ(endless.error(), "the update manifest is larger than 16 MiB");

    // Deeply nested input ends in the reader's error, not in a crash.
    std::string deep = "{\"version\": \"1.0.24\", \"x\": " + std::string(140000, '[') + std::string(140000, ']') +
                       ", \"platforms\": {}}";
    auto nested = decodeManifest(deep, nullptr);
    ASSERT_FALSE(nested.ok());
    // The text before the brackets is 27 characters long, so column 155 is the 128th bracket.
    // Inside the outer object that would be level 129, which means 128 levels are accepted.
    EXPECT_EQ(nested.error(), "recursion limit exceeded at line 1 column 155");

    // An https endpoint that redirects to plain http is not followed.
    auto lowered = Checker({s.url("redirect/" + std::to_string(s.http) + "/latest.json")}).check();
    ASSERT_FALSE(lowered.ok());
    // The last request seen is the redirecting one itself, so the address on the http port was
    // never asked for.
    EXPECT_EQ(s.log().back()["path"], "/redirect/" + std::to_string(s.http) + "/latest.json");

    // timeout 0 is a limit of (almost) no time, not "no limit".
    CheckOptions zero;
    zero.timeout = std::chrono::milliseconds(0);
    auto timedOut = Checker({s.url("sleep/2000/latest.json")}).check(zero);
    ASSERT_FALSE(timedOut.ok());
    // The HTTP client names the phase the limit ran out in: "... timed out
    // after 1 milliseconds", or "SSL connection timeout" during the handshake.
    EXPECT_TRUE(timedOut.error().find("timed out") != std::string::npos ||
                timedOut.error().find("timeout") != std::string::npos)
        << timedOut.error();
}

TEST(UpdateCheck, NoProxyVariablesDoNotBypassThePagesProxy) {
    auto& s = servers();
    // The HTTP client's library knows both spellings. The endpoint's host is on the list, so if
    // the variables were heeded the request would go there directly.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    Checker checker({s.url("latest.json", "http")});
    // Needed because the endpoint itself is plain http here, which lets the proxy see the request
    // as such.
    checker.settings.dangerousInsecureTransportProtocol = true;
    CheckOptions options;
    // The http test server plays the proxy too, and marks in its log the requests that reached it
    // that way.
    options.proxy = "http://127.0.0.1:" + std::to_string(s.http);
    auto r = checker.check(options);
    // Removed before the first assertion, so that a failure does not leave the variables set for
    // the tests that follow.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(s.log().back()["proxied"], true);
}

TEST(UpdateCheck, TheExecutablesFolderIsDetermined) {
    auto& s = servers();
    Checker checker({s.url("latest.json")});
    // The path comes from a function that can fail, and its error becomes the error of the check
    // even though the endpoint is fine.
    checker.context.executablePath = []() -> Result<std::filesystem::path> {
        return fail("No such file or directory (os error 2)");
    };
    EXPECT_EQ(checker.check().error(), "No such file or directory (os error 2)");
    // A bare file name has no parent folder, so the path is known but the folder is not, and the
    // message is another one.
    checker.context.executablePath = []() -> Result<std::filesystem::path> { return std::filesystem::path("solvane"); };
    EXPECT_EQ(checker.check().error(), "Failed to determine updater package extract path.");
}

TEST(UpdateCheck, UpdateInfoWithoutNotesOrDate) {
    PendingUpdate update;
    update.currentVersion = "1.0.23";
    update.version = "1.0.24";
    update.rawJson = Json{{"version", "1.0.24"}};
    auto info = updateInfo(7, update);
    ASSERT_TRUE(info.ok());
    // Absent notes and date appear as null and are not left out, and the member order is fixed, so
    // a page finds the same shape each time.
    const std::string expected = R"({"rid":7,"currentVersion":"1.0.23","version":"1.0.24","date":null,)"
                                 R"("body":null,"rawJson":{"version":"1.0.24"}})";
    EXPECT_EQ(info->dump(), expected);
}

// Duplicates matter only for members the decoder reads: at the top level and in a platform's
// entry. Repeated unknown members are ignored, as is a repeated `version` inside the unknown
// `meta`.
TEST(UpdateCheck, OnlyTheManifestsOwnMembersAreCheckedForDuplicates) {
    const std::string entry = R"({"url": "https://e.x/a.exe", "signature": "s"})";
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // No error text means that the manifest has to decode. `name` followed by `version` is a
    // duplicate although the two words differ, since both give the version.
    const std::vector<Case> cases = {
        {R"({"version": "1.0.24", "extra": 1, "extra": 2, "platforms": {"w": )" + entry + "}}", std::nullopt},
        {R"({"version": "1.0.24", "platforms": {"w": {"url": "https://e.x", "signature": "s", "x": 1, "x": 2}}})",
         std::nullopt},
        {R"({"version": "1.0.24", "meta": {"version": 1, "version": 2}, "platforms": {"w": )" + entry + "}}",
         std::nullopt},
        {R"({"version": "1.0.24", "notes": "a", "notes": "b", "platforms": {"w": )" + entry + "}}",
         "duplicate field `notes`"},
        {R"({"name": "1.0.24", "version": "1.0.24", "platforms": {"w": )" + entry + "}}", "duplicate field `version`"},
        {R"({"version": "1.0.24", "platforms": {"w": {"url": "https://e.x", "url": "https://e.y", "signature": "s"}}})",
         "duplicate field `url`"},
    };
    for (const auto& c : cases) {
        auto r = decodeManifest(c.text, nullptr);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), *c.error) << c.text;
        } else {
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
        }
    }
}

// Slow network work must not occupy the workers of the runtime it shares with local content, or
// the pages themselves would stop loading.
TEST(UpdateCommands, HungChecksNeverHoldUpLocalContent) {
    auto& s = servers();
    BridgeFixture f(updaterFixture(s.url("sleep/60000/latest.json")));  // answers in a minute
    // More hung checks than the runtime has workers, each with a time limit.
    constexpr int kChecks = 6;
    std::atomic<int> ended = 0;
    std::vector<std::string> errors(kChecks);
    for (int i = 0; i < kChecks; ++i) {
        // The checks end by their own limit of 2.5 seconds, long before the server would answer.
        f.dispatch("plugin:updater|check", Json{{"timeout", 2500}}, InvocationSettler([&, i](InvocationReply c) {
                       errors[static_cast<std::size_t>(i)] = c.error.is_string() ? c.error.get<std::string>() : "";
                       ++ended;
                   }));
    }
    // Local content on the same runtime is answered while they hang.
    const LocalContentHandler content(compiledAssetBundle(), "https://solvane.tavik.fr", f.runtime);
    std::promise<int> served;
    content.handle(HttpRequest{.method = "GET",
                               .url = "appcontent://localhost/downloads/latest.json",
                               .headers = {},
                               .body = {},
                               .readBody = {}},
                   [&](HttpResponse r) { served.set_value(r.status); });
    // Blocks until the content has been answered. The next line then shows that no check had ended
    // yet, so the answer did not have to wait for one.
    EXPECT_EQ(served.get_future().get(), 200);
    EXPECT_EQ(ended.load(), 0);
    // The checks end when their time limit says.
    for (int i = 0; i < 200 && ended.load() < kChecks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ended.load(), kChecks);
    for (const auto& e : errors) EXPECT_NE(e.find("timed out"), std::string::npos) << e;
}

// Drives the pacer with a clock of its own, so the rate is checked exactly and without real
// waiting.
TEST(UpdateDownload, ProgressComesAtAHumanRate) {
    std::vector<std::size_t> sent;
    auto now = std::chrono::steady_clock::time_point{};
    // The pacer gets its output and its clock as functions. `now` moves only when the test moves
    // it.
    ProgressPacer pacer([&](std::size_t n) { sent.push_back(n); }, [&] { return now; });
    pacer.arrived(100);  // the first chunk at once
    ASSERT_EQ(sent.size(), 1u);
    // One second of 256 KiB chunks, one every millisecond (256 MB/s): 20 events.
    for (int i = 0; i < 1000; ++i) {
        now += std::chrono::milliseconds(1);
        pacer.arrived(256 * 1024);
    }
    // The one at the start plus 20 in the second that follows, thus one every 50 ms. Each stands
    // for about 50 chunks, whose bytes are gathered in between.
    EXPECT_EQ(sent.size(), 21u);
    // A slow link: each chunk after a pause of its own is sent at once.
    const std::size_t before = sent.size();
    // A pause of 400 ms is longer than the 50 ms between events, so nothing is held back and each
    // small chunk is reported by itself.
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
    // Holding back must lose nothing: 100 + 262,144,000 + 30 bytes arrived, and the events
    // together report the same 262,144,130.
    EXPECT_EQ(total, 100u + 1000u * 256 * 1024 + 30);
}
