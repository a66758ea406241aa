/*
 * Asks the configured endpoints for an update manifest, decides whether its version should be
 * installed, and downloads the chosen package while checking its signature. `checkForUpdate` tries
 * the endpoints in order and takes the first manifest `decodeManifest` accepts. The
 * `PendingUpdate` it builds carries the address, signature, headers and proxy that
 * `downloadAndVerify` later uses. In a download each chunk goes to the package's file, to the
 * signature verifier (by way of a hashing thread where possible) and to the paced progress events.
 * The hashing thread must have finished before the verifier gives its verdict, and the package is
 * returned only after that verdict.
 */
#include "updater/update_check.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "platform/os.h"
#include "updater/http_client.h"
#include "updater/minisign.h"

namespace solvane {

namespace {
// Kept in the executable's data, where the packaging step finds it.
volatile const char kMarker[] = "__INSTALLER_KIND_MARKER_NSS";
// `installerKindMarker` copies 27 bytes by number, so a marker of another length must stop the
// build here instead of being cut short or read past its end.
static_assert(sizeof kMarker - 1 == 27);

// The current version in a URL: controls, "+", DEL and non-ASCII bytes escaped.
std::string encodeVersion(const std::string& version) {
    // The loop below needs `unsigned char`: as a signed value a non-ASCII byte would be negative
    // and give a wrong index into this table. For example "1.2.0+5" becomes "1.2.0%2B5", since "+"
    // is 0x2B. A "%" already in the version passes unchanged.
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
    // The pointer returned refers into `object`, so it must not be used after that object is moved
    // or destroyed.
    auto it = object.find(std::string(name));
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The url and signature of a download, with the texts for a missing one.
Result<ManifestPlatformEntry> downloadEntry(const Json& object, const std::string& missingUrl,
                                            const std::string& missingSignature) {
    // Both members are looked up before either is checked for its type, so the error for a missing
    // member comes first: an entry with a number as its url and no signature fails with
    // `missingSignature`, not with the type error.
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

// The copy is made on the first call and is static, so the view handed out does not dangle when
// the function returns.
std::string_view installerKindMarker() {
    static std::string copy(const_cast<const char*>(kMarker), 27);
    return copy;
}

// Only the last three characters count: a marker ending in "NSS" gives "nsis". A shorter marker or
// an unknown ending gives an empty string, not an error.
std::string installerKindName(std::string_view marker) {
    static const std::map<std::string, std::string, std::less<>> kKinds = {
        {"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}};
    if (marker.size() < 3) return {};
    auto it = kKinds.find(marker.substr(marker.size() - 3));
    return it == kKinds.end() ? std::string() : it->second;
}

// Turns a JSON array of two-string arrays into pairs, keeping their order and any repeated names.
// One malformed element fails the whole list. Whether a name or value is a legal header is not
// checked here; `checkForUpdate` and `downloadAndVerify` do that with `validateHeader` before they
// use one.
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

// The checks run from the cheapest and most general to the single fields: size, nesting depth,
// syntax, repeated members, then each field. `document` may be null, and it is written only when
// the whole manifest was accepted.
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
    // One entry per object that is open at the moment; arrays add none. In {"platforms":
    // {"linux-x86_64": {"url": ...}}} the key "url" is read with three levels open, the second of
    // them opened by "platforms", and that is how an entry's own members are told from deeper
    // ones.
    std::vector<Level> levels;
    std::string lastKey;
    std::optional<std::string> duplicate;
    static const std::set<std::string, std::less<>> kTopLevel = {"version",   "notes", "pub_date",
                                                                 "platforms", "url",   "signature"};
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
                // "name" is another spelling of "version", so a manifest with both is reported as
                // having `version` twice. `lastKey` was set before this and keeps the spelling in
                // the text.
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
    // The two spellings cannot both be present here, because the duplicate check above has already
    // turned such a manifest away.
    if (!version) version = member(doc, "name");
    if (!version) return fail("missing field `version`");
    if (!version->is_string()) return jsonInvalidType(*version, "a string");
    // `v` looks into `doc`, so it is copied into the manifest before `doc` is moved out at the
    // end. The loop drops every leading "v": "v1.2.0" is parsed and stored as "1.2.0".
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
    // Either `platforms` or `single` is set in a decoded manifest, and `checkForUpdate` relies on
    // that when it dereferences `single`. When `platforms` is present, a url and signature at the
    // top are not used; a null `platforms` counts as absent.
    if (const Json* platforms = member(doc, "platforms")) {
        if (!platforms->is_object()) return jsonInvalidType(*platforms, "a map");
        std::map<std::string, ManifestPlatformEntry> table;
        // Every entry has to decode, also those for other platforms: one entry without a signature
        // fails the whole manifest.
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
    if (document) *document = std::move(doc);
    return m;
}

// There are three outcomes: an error, an empty optional when there is nothing to install, and a
// filled one with everything the download needs. `ctx.settings` must not be null.
Result<std::optional<PendingUpdate>> checkForUpdate(const CheckContext& ctx, const CheckOptions& options) {
    const UpdaterSettings& settings = *ctx.settings;
    // 1. The check's settings.
    std::vector<HttpHeader> headers;
    for (const auto& pair : options.headers) {
        TRY(validateHeader(pair.first, pair.second));
        // A later pair replaces an earlier one of the same name.
        std::erase_if(headers, [&pair](const HttpHeader& h) { return equalsIgnoringAsciiCase(h.name, pair.first); });
        headers.push_back({pair.first, pair.second});
    }
    // Parsed only so that a malformed proxy fails before any request; the text itself is passed on
    // as it was given.
    if (options.proxy) TRY(Url::parse(*options.proxy));
    if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
    // The executable and its folder, where a package would be extracted.
    const std::filesystem::path executable =
        TRY(ctx.executablePath ? ctx.executablePath() : platform::os().currentExe());
    if (!executable.has_parent_path()) return fail("Failed to determine updater package extract path.");
    const std::string target = options.target.value_or(ctx.target);
    // The names to look for in `platforms`, the most specific first. With the target "linux" and
    // the kind "deb" they are "linux-x86_64-deb", then "linux-x86_64". A target given by the
    // caller is used exactly as written, with no fallback.
    std::vector<std::string> keys;
    if (options.target) {
        keys.push_back(*options.target);
    } else {
        if (!ctx.kindName.empty()) keys.push_back(ctx.target + "-x86_64-" + ctx.kindName);
        keys.push_back(ctx.target + "-x86_64");
    }

    // 2. Request headers for the manifest.
    std::vector<HttpHeader> requestHeaders = headers;
    if (!hasHeader(requestHeaders, "Accept")) requestHeaders.push_back({"Accept", "application/json"});

    // 3. The endpoints, one after another.
    std::optional<Error> lastError;
    std::optional<UpdateManifest> manifest;
    Json document;
    const std::string current = ctx.currentVersion.toString();
    for (const Url& endpoint : settings.endpoints) {
        std::string text = endpoint.toString();
        const std::string kind = ctx.kindName.empty() ? "unknown" : ctx.kindName;
        // Each placeholder is listed in two spellings, since the braces may be percent-encoded in
        // the endpoint's text. With the target "linux" and the version "1.2.0+5",
        // "/{{target}}/{{current_version}}" becomes "/linux/1.2.0%2B5".
        const std::pair<std::string_view, std::string> replacements[] = {
            {"%7B%7Bcurrent_version%7D%7D", encodeVersion(current)},
            {"%7B%7Btarget%7D%7D", target},
            {"%7B%7Barch%7D%7D", "x86_64"},
            {"%7B%7Bbundle_type%7D%7D", kind},
            {"{{current_version}}", encodeVersion(current)},
            {"{{target}}", target},
            {"{{arch}}", "x86_64"},
            {"{{bundle_type}}", kind}};
        for (const auto& [from, to] : replacements) replaceAll(text, from, to);
        // An address that does not parse after the replacements ends the whole check, whereas a
        // failed request or a bad manifest only moves on to the next endpoint.
        auto url = TRY(Url::parse(text));

        std::string body;
        HttpGetOptions get{url.toString(),
                           requestHeaders,
                           options.timeout,
                           options.proxy,
                           settings.dangerousAcceptInvalidCerts,
                           settings.dangerousAcceptInvalidHostnames,
                           ctx.caFile,
                           ctx.stallLimit};
        auto head = httpGet(
            get, [](const HttpHead& h) { return h.status >= 200 && h.status <= 299 && h.status != 204; },
            [&](std::span<const std::uint8_t> chunk) {
                // Tested before the append, so `body` never grows past the limit whatever length
                // the server announced.
                if (body.size() + chunk.size() > kMaxManifestBytes)
                    throw std::length_error("the update manifest is larger than 16 MiB");
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            });
        if (!head) {
            lastError = head.takeError();
            continue;
        }
        // Such a status leaves `lastError` as it was. If the first endpoint cannot be reached and
        // the second answers 500, the first one's error is returned; if all answer 500, the
        // general text below is.
        if (head->status < 200 || head->status > 299) continue;
        // The server's way to say there is no update: it ends the check at once, and an error from
        // an earlier endpoint is dropped.
        if (head->status == 204) return std::optional<PendingUpdate>();
        auto decoded = decodeManifest(body, &document);
        if (!decoded) {
            lastError = decoded.takeError();
            continue;
        }
        // Without this, the error of an endpoint that failed earlier would be returned below
        // although a later one delivered a manifest.
        lastError.reset();
        manifest = std::move(*decoded);
        break;
    }
    // 5. The decision.
    if (lastError) return *lastError;
    if (!manifest) return fail("Could not fetch a valid release JSON from the remote");
    // With 2.0.0 running, a manifest for 1.9.0 is an update only if downgrades are allowed. The
    // same version is not an update in either case.
    const bool update =
        options.allowDowngrades ? manifest->semver != ctx.currentVersion : manifest->semver > ctx.currentVersion;
    // 6. The download, whatever the decision.
    std::optional<ManifestPlatformEntry> chosen;
    if (!manifest->platforms) {
        chosen = *manifest->single;
    } else {
        for (const auto& key : keys)
            if (auto it = manifest->platforms->find(key); it != manifest->platforms->end()) {
                chosen = it->second;
                break;
            }
        if (!chosen) {
            if (options.target)
                return fail("the platform `" + *options.target + "` was not found in the response `platforms` object");
            std::string list = "[";
            for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
            list += "]";
            return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
        }
    }
    // Tested only after the download was looked up, so a manifest without an entry for this
    // platform is an error even when its version is not newer.
    if (!update) return std::optional<PendingUpdate>();

    PendingUpdate pending;
    pending.currentVersion = current;
    pending.version = manifest->version;
    pending.date = manifest->pubDate;
    pending.body = manifest->notes;
    pending.rawJson = std::move(document);
    pending.downloadUrl = chosen->url;
    pending.signature = chosen->signature;
    pending.target = target;
    pending.headers = headers;
    pending.proxy = options.proxy;
    pending.install = settings.windows;
    pending.appName = ctx.appName;
    return std::optional<PendingUpdate>(std::move(pending));
}

// A missing date or body is given as null, so the object has the same members for every update. A
// date that cannot be formatted fails the call.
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

// With chunks at 0, 20 and 60 ms, the first is sent at once, the second is held, and the third is
// sent together with the second as one length. Nothing fires on a timer: held bytes go out with a
// later chunk or through `flush`.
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
    // Joins the thread also when the download is left early; destroying a `std::thread` that is
    // still joinable would end the program.
    ~HashingThread() { finish(); }

    // On the transfer's thread.
    void update(std::span<const std::uint8_t> chunk) {
        if (gathering_.capacity() == 0) gathering_.reserve(kBlock);
        gathering_.append(chunk);
        // Chunks are not split, so a block can exceed 1 MiB by up to almost one chunk.
        if (gathering_.size() >= kBlock) handOver();
    }

    // Hashes what is left and waits for the thread; the verifier is the
    // caller's again afterwards.
    void finish() {
        // Makes a second call harmless: `downloadAndVerify` calls this itself and the destructor
        // calls it again.
        if (!thread_.joinable()) return;
        // The rest has to be queued before `closed_` is set, because `run` returns as soon as it
        // finds the queue empty and closed, and the last bytes would go unhashed.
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
        // With eight blocks waiting, one being hashed and one being gathered, about 10 MiB are in
        // use at most; spare blocks are taken before new ones are allocated.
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
                // Gives back the block hashed in the last round, under the lock that is needed
                // here anyway. On the first round there is none yet.
                if (block.capacity() > 0) {
                    block.clear();
                    spare_.push_back(std::move(block));
                }
                changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
                // Closing alone does not end the loop: blocks still waiting are hashed first.
                if (waiting_.empty()) return;
                block = std::move(waiting_.front());
                waiting_.pop_front();
            }
            changed_.notify_all();
            // Runs without the lock, so the transfer's thread can queue further blocks while this
            // one is hashed.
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
    PackageFile package =
        TRY(PackageFile::create(ctx.downloadRoot.empty() ? os.tempDir() : ctx.downloadRoot, update.appName,
                                update.version, [&os](std::span<std::uint8_t> out) { os.randomBytes(out); }));
    Json contentLength = nullptr;
    bool started = false;
    // Hashed as it arrives; a key or signature that does not decode is
    // reported after the transfer, as the verification's own error.
    auto verifier = MinisignVerifier::create(update.signature, ctx.settings->pubkey);
    // Declared after `verifier`, so on an early return it is destroyed first and its thread is
    // joined while the verifier it refers to still exists.
    std::optional<HashingThread> hashing;
    if (verifier && !verifier->needsContent()) {
        try {
            hashing.emplace(*verifier);
        } catch (const std::system_error&) {
            // No thread to be had: the transfer's thread hashes as well.
        }
    }
    ProgressPacer progress([&](std::size_t length) {
        sendEvent(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    });
    HttpGetOptions get{update.downloadUrl.toString(),
                       headers,
                       options.timeout,
                       update.proxy,
                       ctx.settings->dangerousAcceptInvalidCerts,
                       ctx.settings->dangerousAcceptInvalidHostnames,
                       ctx.caFile,
                       ctx.stallLimit};
    auto head = httpGet(
        get,
        [&](const HttpHead& h) {
            if (h.status < 200 || h.status > 299) return false;
            // `std::stoull` alone would accept leading blanks, a sign and trailing text, hence the
            // digits-only test. The largest 64-bit number has 20 digits; a 20-digit value beyond
            // it throws, and the length is then reported as null, like an absent one.
            if (const std::string* length = findHeader(h.headers, "Content-Length");
                length && isVisibleAscii(*length) && !length->empty() &&
                length->find_first_not_of("0123456789") == std::string::npos && length->size() <= 20) {
                try {
                    contentLength = std::stoull(*length);
                } catch (const std::exception&) {
                    contentLength = nullptr;
                }
            }
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
            // Sent with the first chunk, not with the response's head, so a refused request
            // produces no Started event.
            if (!started) {
                started = true;
                sendEvent(Json{{"event", "Started"}, {"data", {{"contentLength", contentLength}}}});
            }
            if (auto written = package.append(chunk); !written) throw std::runtime_error(written.error());
            if (hashing)
                hashing->update(chunk);
            else if (verifier)
                verifier->update(chunk);
            progress.arrived(chunk.size());
        });
    // Comes before the result is looked at, since the verifier belongs to the hashing thread until
    // this returns and is used again below.
    if (hashing) hashing->finish();
    if (!head) return head.takeError();
    if (head->status < 200 || head->status > 299)
        return fail("`Download request failed with status: " + std::to_string(head->status) + " " + head->reason + "`");
    TRY(package.finish());
    progress.flush();
    // Finished means that the transfer is over, not that the package is good: a bad key or
    // signature is still reported after it.
    sendEvent(Json{{"event", "Finished"}});

    if (!verifier) return verifier.takeError();
    TRY(verifier->finish(package.path()));
    return package;
}

}  // namespace solvane
