#include "updater/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/build_config.h"
#include "base/build_values.h"
#include "base/owned.h"
#include "base/url.h"
#include "platform/os.h"

namespace solvane {
namespace {

// The system's proxy for each origin, asked again after a minute: a download's
// many requests ask the system (and its proxy script) once.
// Lock rule: `gSystemProxies.lock` guards `found`; nothing else is done while
// it is held (the lookup runs outside it, so two first requests may both ask).
struct SystemProxies {
    struct Found {
        std::optional<platform::OsServices::Proxy> proxy;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex lock;
    std::map<std::string, Found> found;
} gSystemProxies;

constexpr auto kSystemProxyLife = std::chrono::minutes(1);

std::optional<platform::OsServices::Proxy> systemProxy(const std::string& url) {
    const auto parsed = Url::parse(url);
    if (!parsed.ok()) return std::nullopt;
    const std::string origin = parsed->origin();
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard held(gSystemProxies.lock);
        const auto it = gSystemProxies.found.find(origin);
        if (it != gSystemProxies.found.end() && now - it->second.at < kSystemProxyLife) return it->second.proxy;
    }
    auto proxy = platform::os().proxyFor(url);
    const std::lock_guard held(gSystemProxies.lock);
    gSystemProxies.found[origin] = {proxy, now};
    return proxy;
}

struct Transfer {
    HttpHead head;
    bool headDone = false;
    bool stopped = false;  // onHead said no, or onChunk has what it needs
    const std::function<bool()>* cancelled = nullptr;
    const std::function<bool(const HttpHead&)>* onHead;
    const std::function<void(std::span<const std::uint8_t>)>* onChunk;
    std::optional<std::string> failure = {};  // a callback failed (the body does not fit, say)
};

void finishHead(Transfer& t, CURL* curl) {
    if (t.headDone) return;
    t.headDone = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    t.head.status = static_cast<int>(code);
    t.head.reason = std::string(reasonPhrase(t.head.status));
    if (!(*t.onHead)(t.head)) t.stopped = true;
}

struct Context {
    Transfer* transfer;
    CURL* curl;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ctx = static_cast<Context*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        ctx->transfer->head.headers.clear();  // a new response (after a redirect or 100 Continue)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        ctx->transfer->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
}

constexpr long kReceiveBuffer = 512 * 1024;

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ctx = static_cast<Context*>(user);
    // Nothing may be thrown through libcurl's C frames: a failure ends the
    // transfer and becomes its error.
    try {
        finishHead(*ctx->transfer, ctx->curl);
        if (ctx->transfer->stopped) return 0;  // ends the transfer
        (*ctx->transfer->onChunk)({reinterpret_cast<const std::uint8_t*>(data), size * count});
    } catch (const EndTransfer&) {
        ctx->transfer->stopped = true;
        return 0;
    } catch (const std::bad_alloc&) {
        ctx->transfer->failure = "the response is too large to be held in memory";
        return 0;
    } catch (const std::exception& e) {
        ctx->transfer->failure = e.what();
        return 0;
    }
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!(*transfer->cancelled)()) return 0;
    transfer->failure = std::string(kCancelledText);
    return 1;  // ends the transfer
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpConnections::Shared {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpConnections::HttpConnections() : shared_(std::make_unique<Shared>()) {
    globalInit();
    shared_->share = curl_share_init();
    if (!shared_->share) return;  // (then every request opens its own connection)
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpConnections::~HttpConnections() {
    if (shared_->share) curl_share_cleanup(shared_->share);
}

std::string updaterProductToken() {
    return SOLVANE_PACKAGE_NAME "-updater/" + std::string(buildValues().version);
}

Result<void> validateHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return fail("invalid HTTP header name");
    for (char c : name)
        if (!isHttpTokenChar(c)) return fail("invalid HTTP header name");
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("failed to parse header value");
    return {};
}

namespace {

// One request's handle and everything libcurl points into while it runs
// (hence never moved).
struct Exchange {
    Exchange(const HttpGetOptions& options, const std::function<bool(const HttpHead&)>& onHead,
             const std::function<void(std::span<const std::uint8_t>)>& onChunk)
        : curl(curl_easy_init()),
          transfer{{}, false, false, options.cancelled ? &options.cancelled : nullptr, &onHead, &onChunk},
          context{&transfer, curl.get()} {
        if (options.timeout) {
            deadline = std::chrono::steady_clock::now() + *options.timeout;
            named = options.namedTimeout.value_or(*options.timeout);
        }
        if (curl) prepare(options);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // What came of the transfer that libcurl ended with `code`.
    Result<HttpHead> result(CURLcode code) {
        if (transfer.failure) return fail(*transfer.failure);
        // A transfer that ended for its time, whatever phase it was in (the
        // HTTP client names what was left of the limit, or the resolver's
        // share of it), is told with the caller's own limit. (The client's
        // timer starts after this one, but counts in whole milliseconds: its
        // own time-out may come a little before this deadline. A transfer
        // the client found too slow is ended for its rate, not its time.)
        const auto now = std::chrono::steady_clock::now();
        if (code != CURLE_OK && deadline &&
            (now >= *deadline ||
             (code == CURLE_OPERATION_TIMEDOUT && now + std::chrono::milliseconds(20) >= *deadline)))
            return fail(timedOutText(named));
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped))
            return fail(errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code)));
        finishHead(transfer, curl.get());  // a response without a body
        return transfer.head;
    }

    Owned<CURL*, nullptr, curl_easy_cleanup> curl;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // of a transfer with a time limit
    std::chrono::milliseconds named{};                              // the limit told when it runs out
    Transfer transfer;
    Context context;
    char errorText[CURL_ERROR_SIZE] = {};
    Owned<curl_slist*, nullptr, curl_slist_free_all> headers;

private:
    void prepare(const HttpGetOptions& options) {
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, options.url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, updaterProductToken().c_str());
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &context);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &context);
        // Large reads: a package arrives in fewer, larger pieces (fewer calls into
        // the hash, the file and the progress pacing per megabyte).
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        if (transfer.cancelled) {
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        }
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect never lowers https to http: the answer would travel in clear text.
        const bool secure = options.url.rfind("https:", 0) == 0;
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        if (options.timeout) {
            // The value is the limit in milliseconds; libcurl reads 0 as "no limit",
            // so 0 becomes the shortest limit it has.
            const long ms = static_cast<long>(std::min<std::int64_t>(options.timeout->count(), LONG_MAX));
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, ms));
        }
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.minBytesPerSecond));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallLimit.count()));
        // The page's proxy, else the one the system's browser would use (the
        // HTTP client's own reading of the environment is never used: NO_PROXY
        // and no_proxy do not bypass a page's proxy).
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        if (options.proxy) {
            curl_easy_setopt(c, CURLOPT_PROXY, options.proxy->c_str());
        } else if (const auto system = systemProxy(options.url)) {
            curl_easy_setopt(c, CURLOPT_PROXY, system->url.c_str());
            if (system->userLogin) {
                // A proxy that asks for a login gets the user's own (the system's
                // single sign-on), as the browser answers it.
                curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
                curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, ":");
            }
        } else {
            curl_easy_setopt(c, CURLOPT_PROXY, "");  // direct
        }
        // Revocation as the system's browser checks it: a certificate known to
        // be revoked is refused, one whose revocation server cannot be reached
        // (blocked, or behind a proxy that inspects TLS) is not. (Only the
        // system's TLS on Windows checks revocation at all.)
        curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
        if (options.acceptInvalidCerts) curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        if (options.acceptInvalidCerts || options.acceptInvalidHostnames)
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        if (options.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile->c_str());
        if (options.http1) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (options.connections && options.connections->shared().share)
            curl_easy_setopt(c, CURLOPT_SHARE, options.connections->shared().share);
        for (const auto& h : options.headers) {
            const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        }
        // curl adds its own Accept unless one is given; ours always is.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
};

}  // namespace

void forgetSystemProxies() {
    const std::lock_guard held(gSystemProxies.lock);
    gSystemProxies.found.clear();
}

Result<HttpHead> httpGet(const HttpGetOptions& options, const std::function<bool(const HttpHead&)>& onHead,
                         const std::function<void(std::span<const std::uint8_t>)>& onChunk) {
    globalInit();
    Exchange exchange(options, onHead, onChunk);
    if (!exchange.curl) return fail("failed to start the HTTP client");
    return exchange.result(curl_easy_perform(exchange.curl.get()));
}

namespace {

// A request of `httpGetAll` while it runs, with the handle that points into it.
struct Sent {
    explicit Sent(HttpGetRequest made)
        : request(std::move(made)), exchange(request.options, request.onHead, request.onChunk) {}
    HttpGetRequest request;
    Exchange exchange;
};

}  // namespace

void httpGetAll(std::size_t count, const std::function<HttpGetRequest(std::size_t)>& make,
                const HttpGetAllOptions& options, const std::function<bool(std::size_t, Result<HttpHead>)>& onDone) {
    globalInit();
    const Owned<CURLM*, nullptr, curl_multi_cleanup> multi(curl_multi_init());
    if (!multi) {
        if (count > 0) onDone(0, fail("failed to start the HTTP client"));
        return;
    }
    CURLM* m = multi.get();
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(options.connections));
    // The running exchanges by handle; each is removed from the multi handle
    // before it goes (declared after `multi`, so it goes first).
    std::map<CURL*, std::pair<std::size_t, std::unique_ptr<Sent>>> running;
    const auto end = [&](CURL* handle) {
        curl_multi_remove_handle(m, handle);
        running.erase(handle);
    };
    std::size_t next = 0;
    bool stopped = false;
    // One request alone until an answer has begun: by then its connection
    // shows whether the others can be streams of it (HTTP/2) or need
    // connections of their own.
    bool answered = false;
    const auto done = [&](std::size_t index, Result<HttpHead> result) {
        if (!onDone(index, std::move(result))) stopped = true;
    };
    while (true) {
        if (!answered)
            answered = std::any_of(running.begin(), running.end(),
                                   [](const auto& r) { return r.second.second->exchange.transfer.headDone; });
        while (!stopped && next < count && running.size() < (answered ? options.inFlight : 1)) {
            const std::size_t index = next++;
            auto sent = std::make_unique<Sent>(make(index));
            CURL* handle = sent->exchange.curl.get();
            if (!handle) {
                done(index, fail("failed to start the HTTP client"));
                continue;
            }
            if (curl_multi_add_handle(m, handle) != CURLM_OK) {
                done(index, fail("failed to start the HTTP client"));
                continue;
            }
            running.emplace(handle, std::make_pair(index, std::move(sent)));
        }
        if (running.empty()) break;
        int stillRunning = 0;
        curl_multi_perform(m, &stillRunning);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* handle = message->easy_handle;
            const CURLcode code = message->data.result;
            auto& [index, sent] = running.at(handle);
            auto result = sent->exchange.result(code);
            const std::size_t finished = index;
            end(handle);
            answered = true;
            done(finished, std::move(result));
        }
        if (stopped) {
            while (!running.empty()) end(running.begin()->first);
            break;
        }
        // (At most 10 ms: this libcurl may have read an HTTP/2 stream's data
        // from the TLS connection into its own buffers, where no socket tells
        // of it; waiting on the sockets alone then stalls until a timeout.)
        if (!running.empty() && stillRunning > 0) curl_multi_poll(m, nullptr, 0, 10, nullptr);
    }
}

}  // namespace solvane
