// The update check against real loopback HTTP and HTTPS servers
// (update_servers.h): endpoints, requests, the manifest, the version
// decision and the platform keys, and servers that misbehave.
#include <gtest/gtest.h>

#include "content/asset_bundle.h"
#include "test_support.h"
#include "update_servers.h"
#include "updater/check/rollout.h"
#include "updater/check/update_check.h"

using namespace solvane;
using namespace solvane::testing;
namespace fs = std::filesystem;

TEST(UpdateCheck, EndpointLoop) {
    auto& s = servers();
    CheckOptions quick;
    // The limit lies well below the 3000 milliseconds that the slow address sleeps, so that
    // address runs out of time while the others can still answer.
    quick.timeout = std::chrono::milliseconds(700);

    // The second address has an update to offer, so an empty result shows that the check did not
    // go on to it.
    auto noUpdate = Checker({s.url("status/204"), s.url("latest.json")}).check();
    ASSERT_TRUE(noUpdate.ok()) << noUpdate.error();
    EXPECT_FALSE(noUpdate->has_value());  // 204 ends the check at once

    // An address that times out is passed over and the next one is asked, so one slow server
    // doesn't hide an update.
    auto second = Checker({s.url("sleep/3000/latest.json"), s.url("latest.json")}).check(quick);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->version, "1.0.24");

    // When no address yields a manifest, the timeout of the last one is reported and the earlier
    // status 500 is not mentioned.
    auto timedOut = Checker({s.url("status/500"), s.url("sleep/3000/latest.json")}).check(quick);
    ASSERT_FALSE(timedOut.ok());
    EXPECT_NE(timedOut.error().find("timed out"), std::string::npos) << timedOut.error();

    // Both servers answer, only not with a manifest. There is no connection error to pass on, so
    // the general message is given.
    auto none = Checker({s.url("status/404"), s.url("missing.json")}).check();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Could not fetch a valid release JSON from the remote");

    EXPECT_EQ(Checker({}).check().error(), "Updater does not have any endpoints set.");

    auto refused = Checker({s.url("latest.json", "selfsigned")}).check();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
    // The same address works once the setting accepts its certificate, which shows that the
    // refusal above was about the certificate and nothing else.
    Checker lenient({s.url("latest.json", "selfsigned")});
    lenient.settings.dangerousAcceptInvalidCerts = true;
    EXPECT_TRUE(lenient.check().ok());
}

TEST(UpdateCheck, RequestsCarryTheUpdaterTokenAndPlaceholders) {
    auto& s = servers();
    CheckOptions options;
    // Header names are compared without regard to case, so these two pairs are one header: the
    // later pair wins, with its own spelling. The tab is allowed inside a value.
    options.headers = {{"X-A", "one"}, {"x-a", "two\tthree"}};
    // The plus sign of the version has to be sent as %2B, in the path as well as in the query,
    // where a bare plus is commonly read as a space.
    auto r = Checker({s.url("status/404/{{current_version}}?v={{current_version}}&t={{target}}&k={{bundle_type}}")},
                     "1.0.23+b")
                 .check(options);
    ASSERT_FALSE(r.ok());
    // The log is copied here because the next check adds a request of its own; the header checks
    // further down still look at the first one.
    const Json log = s.log();
    const Json& last = log.back();
    EXPECT_EQ(last["path"], "/status/404/1.0.23%2Bb?v=1.0.23%2Bb&t=windows&k=nsis");
    auto arch = Checker({s.url("status/404/{{arch}}")}).check();
    EXPECT_EQ(s.log().back()["path"], "/status/404/x86_64");
    EXPECT_EQ(last["headers"]["User-Agent"], "solvane-updater/1.0.23");
    EXPECT_EQ(last["headers"]["Accept"], "application/json");
    EXPECT_EQ(last["headers"]["x-a"], "two\tthree");  // the later pair replaced the earlier
    EXPECT_FALSE(last["headers"].contains("X-A"));

    CheckOptions bad;
    bad.headers = {{"Bad Name", "x"}};
    EXPECT_EQ(Checker({s.url("latest.json")}).check(bad).error(), "invalid HTTP header name");
    // A line feed would end the header's line and start another in the request, so the value is
    // refused, unlike the tab above.
    bad.headers = {{"Good", "line\nfeed"}};
    EXPECT_EQ(Checker({s.url("latest.json")}).check(bad).error(), "failed to parse header value");
    CheckOptions proxy;
    // The proxy has to parse as an absolute URL. Text without a scheme is reported as an error and
    // not dropped in favour of a direct connection.
    proxy.proxy = "not a url";
    EXPECT_EQ(Checker({s.url("latest.json")}).check(proxy).error(), "relative URL without a base");
}

TEST(UpdateCheck, ManifestDecoding) {
    // Each text breaks one rule and has its exact message beside it. `name` counts as another
    // spelling of `version`, so having both is a duplicate. "yesterday" can't be read as a date at
    // all, while February 30 is well formed but doesn't exist. With neither `url` nor `signature`,
    // the missing `url` is what gets reported.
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
    // Every leading lower-case v is dropped, so "vv1.0.24" becomes 1.0.24, whereas the capital V
    // in the list above is an error. `name` serves as the version here, and the unknown member is
    // ignored.
    auto vv = decodeManifest(R"({"name":"vv1.0.24","url":"https://h/x","signature":"s","other":1})");
    ASSERT_TRUE(vv.ok()) << vv.error();
    EXPECT_EQ(vv->version, "1.0.24");
    // Only the start of the JSON library's message is compared, since the rest is its own wording
    // for the position and the cause.
    EXPECT_EQ(decodeManifest("{").error().rfind("[json.exception.parse_error.101]", 0), 0u);
}

TEST(UpdateCheck, VersionDecisionAndPlatformsWithTheBundledManifest) {
    auto& s = servers();
    writeFile(s.dir / "bundled.json", text(*compiledAssetBundle().get("/downloads/latest.json")));
    const Checker checker({s.url("bundled.json")});
    // The bundled manifest announces 1.0.22, which is older than the running 1.0.23, so without
    // leave to downgrade there is nothing to offer.
    auto older = checker.check();
    ASSERT_TRUE(older.ok()) << older.error();
    EXPECT_FALSE(older->has_value());

    CheckOptions downgrade;
    downgrade.allowDowngrades = true;
    auto offered = checker.check(downgrade);
    ASSERT_TRUE(offered.ok()) << offered.error();
    ASSERT_TRUE(offered->has_value());
    const PendingUpdate& p = **offered;
    EXPECT_EQ(p.version, "1.0.22");
    EXPECT_EQ(p.downloadUrl.path(), "/downloads/Zeduvuv_1.0.22_x64-setup.exe");  // from windows-x86_64
    auto info = updateInfo(7, p);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->dump(), Json({{"rid", 7},
                                  {"currentVersion", "1.0.23"},
                                  {"version", "1.0.22"},
                                  {"date", "2026-08-24T23:43:48.139Z"},
                                  {"body", "Solvane 1.0.22 \u2014 am\u00e9liorations et corrections."},
                                  {"rawJson", p.rawJson}})
                                .dump());

    // A build suffix counts as newer than the same version without one, although semantic
    // versioning ignores it for precedence. A pre-release ranks below its own release but above
    // the one before: 1.0.24-beta.1 is offered to 1.0.23, and 1.0.23-beta.1 is not.
    const std::vector<std::tuple<std::string, std::string, bool>> versions = {{"1.0.23", "1.0.23", false},
                                                                              {"1.0.23+build5", "1.0.23", true},
                                                                              {"1.0.24-beta.1", "1.0.23", true},
                                                                              {"1.0.23-beta.1", "1.0.23", false},
                                                                              {"v1.0.24", "1.0.23", true}};
    for (const auto& [offeredVersion, current, expected] : versions) {
        s.manifest("v.json", offeredVersion, "package.exe", s.signature);
        auto r = Checker({s.url("v.json")}, current).check();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), expected) << offeredVersion;
    }
    s.manifest("v.json", "1.0.23", "package.exe", s.signature);
    EXPECT_FALSE(Checker({s.url("v.json")}).check(downgrade)->has_value());  // equal is no update either way

    // Once `platforms` is present, the package at the top level is no fallback for a platform
    // missing from it. Without a given target the key with the bundle type is tried first, then
    // the one without.
    writeFile(s.dir / "other.json", R"({"version":"1.0.0","url":"https://h/top","signature":"s",
        "platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}}})");
    EXPECT_EQ(Checker({s.url("other.json")}).check().error(),
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
              "response `platforms` object");
    // A target given by the caller is looked up under exactly that key, so the error names one
    // platform instead of a list.
    CheckOptions target;
    target.target = "darwin-aarch64";
    EXPECT_EQ(Checker({s.url("other.json")}).check(target).error(),
              "the platform `darwin-aarch64` was not found in the response `platforms` object");
    writeFile(s.dir / "android.json", text(*compiledAssetBundle().get("/downloads/latest-android.json")));
    EXPECT_EQ(Checker({s.url("android.json")}).check().error(),
              "the `signature` field was not set on the updater response");
}

TEST(UpdateCheck, HostileAndUnluckyServers) {
    auto& s = servers();
    // An endless body ends the check with an error; the client lives on.
    auto endless = Checker({s.url("endless")}).check();
    ASSERT_FALSE(endless.ok());
    // The reason given is the size, so the check stops reading at its limit instead of running
    // until a timeout.
    EXPECT_EQ(endless.error(), "the update manifest is larger than 16 MiB");

    // Deeply nested input ends in the reader's error, not in a crash.
    std::string deep = "{\"version\": \"1.0.24\", \"x\": " + std::string(140000, '[') + std::string(140000, ']') +
                       ", \"platforms\": {}}";
    auto nested = decodeManifest(deep, nullptr);
    ASSERT_FALSE(nested.ok());
    // The text before the brackets takes 27 columns, so the first bracket is in column 28 and
    // column 155 holds the 128th. With the outer object as one level, 127 arrays still fit into
    // 128 levels and the next one is refused, long before the 140000th.
    EXPECT_EQ(nested.error(), "recursion limit exceeded at line 1 column 155");

    // An https endpoint that redirects to plain http is not followed.
    auto lowered = Checker({s.url("redirect/" + std::to_string(s.http) + "/latest.json")}).check();
    ASSERT_FALSE(lowered.ok());
    // The redirect is the last request the server saw, so the plain address behind it was never
    // asked for.
    EXPECT_EQ(s.log().back()["path"], "/redirect/" + std::to_string(s.http) + "/latest.json");

    // A manifest read over https offers no package in clear text, unless the
    // settings allow insecure transport.
    const Json clear = {
        {"version", "1.0.24"},
        {"platforms", {{"windows-x86_64", {{"signature", s.signature}, {"url", s.url("p.exe", "http")}}}}}};
    writeFile(s.dir / "clear.json", clear.dump());
    EXPECT_EQ(Checker({s.url("clear.json")}).check().error(),
              "the update manifest came over https, but its download URL is not https: " + s.url("p.exe", "http"));
    Checker insecure({s.url("clear.json")});
    insecure.settings.dangerousInsecureTransportProtocol = true;
    auto allowed = insecure.check();
    ASSERT_TRUE(allowed.ok()) << allowed.error();
    EXPECT_EQ((*allowed)->downloadUrl.toString(), s.url("p.exe", "http"));
    // Over plain http (the settings allow it) the address is the manifest's.
    Checker plain({s.url("clear.json", "http")});
    plain.settings.dangerousInsecureTransportProtocol = true;
    EXPECT_TRUE(plain.check().ok());

    // timeout 0 is a limit of (almost) no time, not "no limit".
    CheckOptions zero;
    zero.timeout = std::chrono::milliseconds(0);
    // The server waits two seconds and then answers, so taking zero as no limit would bring a
    // manifest instead of an error.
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
    // The variables list the very host that the check contacts, in both the spellings that HTTP
    // clients commonly read. If they were honoured, the request would go straight to the server
    // and not be logged as proxied.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    Checker checker({s.url("latest.json", "http")});
    checker.settings.dangerousInsecureTransportProtocol = true;
    CheckOptions options;
    options.proxy = "http://127.0.0.1:" + std::to_string(s.http);
    auto r = checker.check(options);
    // The variables are removed before the first assertion, because a failed ASSERT leaves the
    // function at once and later tests would inherit them.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(s.log().back()["proxied"], true);
}

// Without a page's proxy, the updater goes where the web view goes: the
// system's proxy, here from the environment through GIO's resolver (a real
// forwarding proxy on loopback); a page's proxy still wins.
TEST(UpdateCheck, RequestsGoThroughTheSystemsProxyUnlessThePageGivesOne) {
    auto& s = servers();
    const LoopbackProxy proxy;
    setenv("http_proxy", proxy.url().c_str(), 1);
    setenv("https_proxy", proxy.url().c_str(), 1);
    // Answers about proxies are remembered, so they are dropped after the environment changes;
    // otherwise the check could still use what was found earlier.
    forgetSystemProxies();
    Checker plain({s.url("latest.json", "http")});
    plain.settings.dangerousInsecureTransportProtocol = true;
    const auto overHttp = plain.check();
    Checker secure({s.url("latest.json")});
    const auto overHttps = secure.check();
    const TempDir downloads;
    secure.downloadInto(downloads.path());
    ASSERT_TRUE(overHttps.ok() && *overHttps) << (overHttps.ok() ? "no update" : overHttps.error());
    const auto downloaded = downloadAndVerify(secure.download, **overHttps, {}, [](const Json&) {});
    // The proxy's log is read before the check with the page's proxy, so that the comparison at
    // the end can show that this check added nothing to it.
    const auto viaSystem = proxy.requests();

    CheckOptions pages;
    pages.proxy = "http://127.0.0.1:" + std::to_string(s.http);  // the update server answers as a proxy
    const auto viaPage = plain.check(pages);
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    forgetSystemProxies();

    ASSERT_TRUE(overHttp.ok()) << overHttp.error();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(s.https) + " HTTP/1.1";
    // A plain request reaches the proxy with its whole address, while https appears only as a
    // tunnel to host and port. There are two tunnels because the check and the download each open
    // one.
    EXPECT_EQ(viaSystem,
              (std::vector<std::string>{"GET " + s.url("latest.json", "http") + " HTTP/1.1", tunnel, tunnel}));
    ASSERT_TRUE(viaPage.ok()) << viaPage.error();
    EXPECT_EQ(s.log().back()["proxied"], true);
    EXPECT_EQ(proxy.requests(), viaSystem);
}

TEST(UpdateCheck, TheExecutablesFolderIsDetermined) {
    auto& s = servers();
    Checker checker({s.url("latest.json")});
    // The manifest has an update to offer, so the error can only come from the lookup of the
    // executable, whose message is passed on unchanged.
    checker.context.executablePath = []() -> Result<std::filesystem::path> {
        return fail("No such file or directory (os error 2)");
    };
    EXPECT_EQ(checker.check().error(), "No such file or directory (os error 2)");
    // A bare file name is a valid path but has no parent folder, so there is no place to derive
    // from it, and this has a message of its own.
    checker.context.executablePath = []() -> Result<std::filesystem::path> { return std::filesystem::path("solvane"); };
    EXPECT_EQ(checker.check().error(), "Failed to determine updater package extract path.");
}

// A staged release is offered to the installations whose bucket is below
// its share, and is no update to the others; a bad share is the check's
// error (the release check refuses it before it is published).
TEST(UpdateCheck, AStagedReleaseReachesTheBucketsBelowItsShare) {
    auto& s = servers();
    // Starting from the working manifest and changing only `rollout` leaves the share as the one
    // thing that can alter the result.
    const auto staged = [&](const Json& rollout) {
        Json m = Json::parse(text(readFile(s.dir / "latest.json")));
        m["rollout"] = rollout;
        writeFile(s.dir / "staged.json", m.dump());
    };
    struct Case {
        Json rollout;
        std::uint32_t bucket;
        bool offered;
    };
    // One percent is a hundred buckets, and the bucket has to be below the share: 10 reaches
    // buckets 0 to 999, 0.5 reaches 0 to 49, and 99.99 leaves out only 9999. A share of 0 reaches
    // nobody, not even bucket 0.
    const std::vector<Case> cases = {
        {10, 0, true},     {10, 999, true}, {10, 1000, false}, {10, 9999, false},   {0, 0, false},
        {100, 9999, true}, {0.5, 49, true}, {0.5, 50, false},  {99.99, 9998, true}, {99.99, 9999, false},
    };
    for (const auto& c : cases) {
        staged(c.rollout);
        Checker checker({s.url("staged.json")});
        int asked = 0;
        checker.context.rolloutBucket = [&] {
            ++asked;
            return c.bucket;
        };
        auto r = checker.check();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), c.offered) << c.rollout << " for bucket " << c.bucket;
        // The bucket is asked for exactly once per check, also at 0 and 100 percent, where the
        // answer doesn't depend on it.
        EXPECT_EQ(asked, 1);
    }
    // Not staged: the bucket is not even asked for; the version decision
    // comes first.
    Checker plain({s.url("latest.json")});
    // This number lies just past the last bucket and so below no share at all; that the update is
    // still offered shows it played no part.
    plain.context.rolloutBucket = [] { return kRolloutBuckets; };
    EXPECT_TRUE(plain.check()->has_value());
    staged(100);
    Checker current({s.url("staged.json")}, "1.0.24");
    // The running version equals the release, so the check has to end before it asks for a bucket;
    // asking would throw and fail the test.
    current.context.rolloutBucket = []() -> std::uint32_t { throw std::logic_error("asked"); };
    EXPECT_FALSE(current.check()->has_value());

    // The share has to be a number in range. A numeral in quotes is not converted, and null is an
    // error, not the same as leaving the member out.
    for (const Json& bad : {Json(-1), Json(100.5), Json("10"), Json(nullptr)}) {
        staged(bad);
        EXPECT_EQ(Checker({s.url("staged.json")}).check().error(),
                  "invalid value for `rollout`: " + bad.dump() + ", expected a percentage from 0 to 100");
    }
    // This manifest is written as raw text because a Json object can't hold the same name twice.
    writeFile(s.dir / "twice.json",
              R"({"version":"1.0.24","url":"https://h/p","signature":"s","rollout":10,"rollout":90})");
    EXPECT_EQ(Checker({s.url("twice.json")}).check().error(), "duplicate field `rollout`");
}

TEST(UpdateCheck, TheBucketIsDrawnOnceAndKept) {
    TempDir dir;
    const fs::path file = dir.path() / "updates" / "rollout-bucket";
    const std::uint32_t first = installationBucket(file);
    EXPECT_LT(first, kRolloutBuckets);
    // The folder `updates` didn't exist before the call, so reading the file back also shows that
    // it was created. The bucket is kept as decimal digits and a line feed.
    EXPECT_EQ(text(readFile(file)), std::to_string(first) + "\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(installationBucket(file), first);

    // What is not a bucket is drawn again and replaced, a link too (never
    // written through).
    for (const std::string& bad : {std::string("10000\n"), std::string("-1"), std::string("12a"), std::string("")}) {
        writeFile(file, bad);
        const std::uint32_t drawn = installationBucket(file);
        EXPECT_LT(drawn, kRolloutBuckets) << bad;
        EXPECT_EQ(text(readFile(file)), std::to_string(drawn) + "\n") << bad;
    }
    // The link's target holds a number within range, so its content is no reason to refuse it; the
    // link itself is. Afterwards a plain file stands in its place and the target still reads 42.
    writeFile(dir.path() / "elsewhere", "42\n");
    fs::remove(file);
    fs::create_symlink(dir.path() / "elsewhere", file);
    const std::uint32_t drawn = installationBucket(file);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(text(readFile(dir.path() / "elsewhere")), "42\n");
    EXPECT_EQ(installationBucket(file), drawn);

    // A folder that cannot be written: a bucket still, for this check.
    EXPECT_LT(installationBucket(fs::path("/proc/nowhere/rollout-bucket")), kRolloutBuckets);
    // Without any path there is nowhere to keep the bucket, yet the caller still gets one in range
    // and needs no error handling.
    EXPECT_LT(installationBucket(std::nullopt), kRolloutBuckets);
}

TEST(UpdateCheck, UpdateInfoWithoutNotesOrDate) {
    PendingUpdate update;
    update.currentVersion = "1.0.23";
    update.version = "1.0.24";
    update.rawJson = Json{{"version", "1.0.24"}};
    auto info = updateInfo(7, update);
    ASSERT_TRUE(info.ok());
    // Missing notes and a missing date appear as null instead of being left out, so the reader of
    // this object finds the same members each time. Comparing text also fixes their order.
    const std::string expected = R"({"rid":7,"currentVersion":"1.0.23","version":"1.0.24","date":null,)"
                                 R"("body":null,"rawJson":{"version":"1.0.24"}})";
    EXPECT_EQ(info->dump(), expected);
}

TEST(UpdateCheck, OnlyTheManifestsOwnMembersAreCheckedForDuplicates) {
    const std::string entry = R"({"url": "https://e.x/a.exe", "signature": "s"})";
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // Repeats count only for members the updater itself reads, at the top level and inside a
    // platform's entry. Unknown names may repeat, and so may anything inside an unknown member,
    // even when it is called `version`. A case without an error has to decode.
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
