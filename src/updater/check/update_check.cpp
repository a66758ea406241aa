#include "updater/check/update_check.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "platform/os.h"
#include "updater/check/rollout.h"
#include "updater/net/http_client.h"

namespace solvane {

namespace {

// The current version in a URL: controls, "+", DEL and non-ASCII bytes escaped.
std::string encodeVersion(const std::string& version) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : version) {
        if (c < 0x20 || c == '+' || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A member's value; nothing when it is absent or null.
const Json* member(const Json& object, std::string_view name) {
    auto it = object.find(std::string(name));
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The url and signature of a download, with the texts for a missing one.
Result<ManifestPlatformEntry> downloadEntry(const Json& object, const std::string& missingUrl,
                                            const std::string& missingSignature) {
    const Json* url = member(object, "url");
    if (!url) return fail(missingUrl);
    const Json* signature = member(object, "signature");
    if (!signature) return fail(missingSignature);
    if (!url->is_string()) return jsonInvalidType(*url, "a string");
    auto parsed = TRY(Url::parse(url->get_ref<const std::string&>()));
    if (!signature->is_string()) return jsonInvalidType(*signature, "a string");
    return ManifestPlatformEntry{std::move(parsed), signature->get<std::string>()};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> headerPairs(const Json& value) {
    if (!value.is_array()) return jsonInvalidType(value, "a sequence");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return jsonInvalidType(pair, "a tuple of size 2");
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

Result<UpdateManifest> decodeManifest(std::string_view text, Json* document) {
    if (text.size() > kMaxManifestBytes) return fail("the update manifest is larger than 16 MiB");
    TRY(checkJsonDepth(text));
    // Members given twice: the parser keeps the last, so they are caught here.
    // Only the manifest's own members count: version (or name), notes,
    // pub_date, platforms, url and signature at the top, and url and
    // signature in a platform's entry; anything else is ignored, twice or not.
    struct Level {
        std::string openedBy;  // the member whose value this object is
        std::set<std::string> seen;
    };
    std::vector<Level> levels;
    std::string lastKey;
    std::optional<std::string> duplicate;
    static const std::set<std::string, std::less<>> kTopLevel = {"version", "notes",     "pub_date", "platforms",
                                                                 "url",     "signature", "rollout"};
    static const std::set<std::string, std::less<>> kEntry = {"url", "signature"};
    Json doc;
    try {
        doc = Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::object_start) {
                levels.push_back({levels.empty() ? std::string() : lastKey, {}});
            } else if (event == Json::parse_event_t::object_end) {
                levels.pop_back();
            } else if (event == Json::parse_event_t::key && !levels.empty()) {
                std::string name = parsed.get<std::string>();
                lastKey = name;
                const bool top = levels.size() == 1;
                const bool entry = levels.size() == 3 && levels[1].openedBy == "platforms";
                if (top && name == "name") name = "version";
                const bool known = (top && kTopLevel.contains(name)) || (entry && kEntry.contains(name));
                if (known && !levels.back().seen.insert(name).second && !duplicate) duplicate = name;
            }
            return true;
        });
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    if (!doc.is_object()) return jsonInvalidType(doc, "struct RemoteRelease");
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");

    UpdateManifest m;
    const Json* version = member(doc, "version");
    if (!version) version = member(doc, "name");
    if (!version) return fail("missing field `version`");
    if (!version->is_string()) return jsonInvalidType(*version, "a string");
    std::string_view v = version->get_ref<const std::string&>();
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    auto semver = TRY(SemVer::parse(v));
    m.version = std::string(v);
    m.semver = std::move(semver);

    if (const Json* notes = member(doc, "notes")) {
        if (!notes->is_string()) return jsonInvalidType(*notes, "a string");
        m.notes = notes->get<std::string>();
    }
    if (const Json* date = member(doc, "pub_date")) {
        if (!date->is_string()) return jsonInvalidType(*date, "a string");
        auto parsed = parseRfc3339(date->get_ref<const std::string&>());
        if (!parsed) return fail("invalid value for `pub_date`: " + parsed.error());
        m.pubDate = *parsed;
    }
    if (const Json* platforms = member(doc, "platforms")) {
        if (!platforms->is_object()) return jsonInvalidType(*platforms, "a map");
        std::map<std::string, ManifestPlatformEntry> table;
        for (auto it = platforms->begin(); it != platforms->end(); ++it) {
            if (!it.value().is_object()) return jsonInvalidType(it.value(), "struct ReleaseManifestPlatform");
            auto entry = TRY(downloadEntry(it.value(), "missing field `url`", "missing field `signature`"));
            table.emplace(it.key(), std::move(entry));
        }
        m.platforms = std::move(table);
    } else {
        m.single = TRY(downloadEntry(doc, "the `url` field was not set on the updater response",
                                     "the `signature` field was not set on the updater response"));
    }
    m.rolloutShare = TRY(rolloutShare(doc));
    if (document) *document = std::move(doc);
    return m;
}

namespace {

// The page's headers, checked; a later pair replaces an earlier one of the
// same name.
Result<std::vector<HttpHeader>> checkedHeaders(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<HttpHeader> headers;
    for (const auto& pair : pairs) {
        TRY(validateHeader(pair.first, pair.second));
        std::erase_if(headers, [&pair](const HttpHeader& h) { return equalsIgnoringAsciiCase(h.name, pair.first); });
        headers.push_back({pair.first, pair.second});
    }
    return headers;
}

// The manifest's platform keys this system answers to, in the order tried:
// the page's own target alone, or this system's with its installer kind, then without.
std::vector<std::string> platformKeys(const CheckContext& ctx, const CheckOptions& options) {
    if (options.target) return {*options.target};
    std::vector<std::string> keys;
    if (!ctx.kindName.empty()) keys.push_back(ctx.target + "-x86_64-" + ctx.kindName);
    keys.push_back(ctx.target + "-x86_64");
    return keys;
}

// An endpoint with its placeholders (plain or percent-encoded) filled in.
Result<Url> endpointUrl(const Url& endpoint, const CheckContext& ctx, const std::string& target) {
    std::string text = endpoint.toString();
    const std::string current = encodeVersion(ctx.currentVersion.toString());
    const std::string kind = ctx.kindName.empty() ? "unknown" : ctx.kindName;
    const std::pair<std::string_view, std::string> replacements[] = {{"%7B%7Bcurrent_version%7D%7D", current},
                                                                     {"%7B%7Btarget%7D%7D", target},
                                                                     {"%7B%7Barch%7D%7D", "x86_64"},
                                                                     {"%7B%7Bbundle_type%7D%7D", kind},
                                                                     {"{{current_version}}", current},
                                                                     {"{{target}}", target},
                                                                     {"{{arch}}", "x86_64"},
                                                                     {"{{bundle_type}}", kind}};
    for (const auto& [from, to] : replacements) replaceAll(text, from, to);
    return Url::parse(text);
}

// What the endpoints gave: the first valid manifest (with its JSON), or a
// 204 (no update), or nothing.
struct FetchedManifest {
    std::optional<UpdateManifest> manifest;
    Json document;
    bool noUpdate = false;
    bool overHttps = false;  // the endpoint that answered is https
};

// Asks the endpoints one after another until one answers a valid manifest.
// A failure (transport, or a manifest that does not decode) moves on to the
// next and is the result when none answers; another status moves on silently.
Result<FetchedManifest> fetchManifest(const CheckContext& ctx, const CheckOptions& options,
                                      const std::vector<HttpHeader>& requestHeaders, const std::string& target) {
    const UpdaterSettings& settings = *ctx.settings;
    std::optional<Error> lastError;
    FetchedManifest fetched;
    // Without the page's limit (each endpoint's), the whole check has one.
    const auto deadline = std::chrono::steady_clock::now() + ctx.totalLimit;
    for (const Url& endpoint : settings.endpoints) {
        const Url url = TRY(endpointUrl(endpoint, ctx, target));
        std::string body;
        HttpGetOptions get{url.toString(),
                           requestHeaders,
                           options.timeout,
                           options.proxy,
                           settings.dangerousAcceptInvalidCerts,
                           settings.dangerousAcceptInvalidHostnames,
                           ctx.caFile,
                           ctx.stallLimit,
                           ctx.cancelled};
        get.minBytesPerSecond = ctx.minBytesPerSecond;
        if (!options.timeout) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return fail(timedOutText(ctx.totalLimit));
            get.timeout = left;
            get.namedTimeout = ctx.totalLimit;
        }
        auto head = httpGet(
            get, [](const HttpHead& h) { return h.status >= 200 && h.status <= 299 && h.status != 204; },
            [&](std::span<const std::uint8_t> chunk) {
                if (body.size() + chunk.size() > kMaxManifestBytes)
                    throw std::length_error("the update manifest is larger than 16 MiB");
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            });
        if (!head) {
            lastError = head.takeError();
            continue;
        }
        if (head->status < 200 || head->status > 299) continue;
        if (head->status == 204) {
            fetched.noUpdate = true;
            return fetched;
        }
        auto decoded = decodeManifest(body, &fetched.document);
        if (!decoded) {
            lastError = decoded.takeError();
            continue;
        }
        fetched.manifest = std::move(*decoded);
        fetched.overHttps = url.scheme() == "https";
        return fetched;
    }
    if (lastError) return *lastError;
    return fetched;
}

// The manifest's entry for this system: its only one, or the first of `keys` in its table.
Result<ManifestPlatformEntry> chooseEntry(const UpdateManifest& manifest, const std::vector<std::string>& keys,
                                          const CheckOptions& options) {
    if (!manifest.platforms) return *manifest.single;
    for (const auto& key : keys)
        if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
    if (options.target)
        return fail("the platform `" + *options.target + "` was not found in the response `platforms` object");
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace

Result<std::optional<PendingUpdate>> checkForUpdate(const CheckContext& ctx, const CheckOptions& options) {
    const UpdaterSettings& settings = *ctx.settings;
    const std::vector<HttpHeader> headers = TRY(checkedHeaders(options.headers));
    if (options.proxy) TRY(Url::parse(*options.proxy));
    if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
    // The executable and its folder, where a package would be extracted.
    const std::filesystem::path executable =
        TRY(ctx.executablePath ? ctx.executablePath() : platform::os().currentExe());
    if (!executable.has_parent_path()) return fail("Failed to determine updater package extract path.");
    const std::string target = options.target.value_or(ctx.target);

    std::vector<HttpHeader> requestHeaders = headers;
    if (!hasHeader(requestHeaders, "Accept")) requestHeaders.push_back({"Accept", "application/json"});
    FetchedManifest fetched = TRY(fetchManifest(ctx, options, requestHeaders, target));
    if (fetched.noUpdate) return std::optional<PendingUpdate>();
    if (!fetched.manifest) return fail("Could not fetch a valid release JSON from the remote");
    const UpdateManifest& manifest = *fetched.manifest;

    const bool update =
        options.allowDowngrades ? manifest.semver != ctx.currentVersion : manifest.semver > ctx.currentVersion;
    // The entry is chosen (and its absence reported) whatever the decision.
    const ManifestPlatformEntry chosen = TRY(chooseEntry(manifest, platformKeys(ctx, options), options));
    if (!update) return std::optional<PendingUpdate>();
    // A staged release this installation is not among yet is no update.
    if (manifest.rolloutShare) {
        const std::uint32_t bucket = ctx.rolloutBucket ? ctx.rolloutBucket() : installationBucket(rolloutBucketPlace());
        if (bucket >= *manifest.rolloutShare) return std::optional<PendingUpdate>();
    }
    // What a manifest read over https offers is fetched over https too: a
    // package (and its block map) in clear text could be held back or
    // swapped on the way unseen, whatever its signature says.
    if (fetched.overHttps && chosen.url.scheme() != "https" && !settings.dangerousInsecureTransportProtocol)
        return fail("the update manifest came over https, but its download URL is not https: " + chosen.url.toString());

    PendingUpdate pending;
    pending.currentVersion = ctx.currentVersion.toString();
    pending.version = manifest.version;
    pending.date = manifest.pubDate;
    pending.body = manifest.notes;
    pending.rawJson = std::move(fetched.document);
    pending.downloadUrl = chosen.url;
    pending.signature = chosen.signature;
    pending.target = target;
    pending.headers = headers;
    pending.proxy = options.proxy;
    pending.install = settings.windows;
    pending.appName = ctx.appName;
    return std::optional<PendingUpdate>(std::move(pending));
}

Result<Json> updateInfo(ResourceId rid, const PendingUpdate& update) {
    Json date = nullptr;
    if (update.date) {
        auto text = formatRfc3339(*update.date);
        if (!text) return fail("Failed to format date");
        date = *text;
    }
    Json info = Json::object();
    info["rid"] = rid;
    info["currentVersion"] = update.currentVersion;
    info["version"] = update.version;
    info["date"] = date;
    info["body"] = update.body ? Json(*update.body) : Json(nullptr);
    info["rawJson"] = update.rawJson;
    return info;
}

}  // namespace solvane
