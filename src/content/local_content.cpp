/*
 * Turns a request URL into a reply built from a bundled asset. `handle` passes the work to a task
 * runtime worker and the public `answer` does it in place; both end in the static `answer`, which
 * tries a few keys and takes the first entry that decodes. Small entries and HTML become a whole
 * body, larger ones a `StoredStream` or `ReadAheadStream`, whose first bytes are at hand so that
 * the content type is known before the rest is read.
 */
#include "content/local_content.h"

#include <algorithm>

#include "base/task_runtime.h"
#include "base/utf8.h"
#include "content/brotli_stream.h"
#include "content/content_type.h"
#include "platform/traits.h"

namespace solvane {
namespace {

// The origin is checked here too, because one caller arrives when some header value was invalid,
// perhaps this very one; the header is then left out.
HttpResponse errorReply(const std::string& origin, std::string_view text) {
    HttpResponse r;
    r.status = 500;
    r.headers.push_back({"Content-Type", "text/plain"});
    if (isValidHeaderValue(origin)) r.headers.push_back({"Access-Control-Allow-Origin", origin});
    r.body = ByteBuffer(text);
    return r;
}

// The request path: one trailing "/" off, percent-decoded as UTF-8 with
// replacement, "index.html" when empty, one leading "/" off.
std::string requestPath(std::string_view rawPath) {
    // Cut before decoding, so an encoded slash at the end stays: "/a%20b/" becomes "/a%20b", then
    // "/a b", then "a b". A bare "/" is empty from here on.
    if (!rawPath.empty() && rawPath.back() == '/') rawPath.remove_suffix(1);
    std::string path = utf8Lossy(percentDecode(rawPath));
    if (path.empty()) return "index.html";
    if (path.front() == '/') path.erase(0, 1);
    return path;
}

}  // namespace

std::string windowOriginOf(std::string_view startUrl, bool useHttpsScheme) {
    auto url = Url::parse(startUrl);
    if (!url) return "null";
    const std::string& scheme = url->scheme();
    if (scheme == "data") return "null";
    if (scheme == "http" || scheme == "https") {
        if (!url->hasHost() || url->host().empty()) return "null";
        return url->origin();
    }
    return std::string(useHttpsScheme ? "https://" : "http://") + scheme + ".localhost";
}

// The bundle is kept as a plain pointer, so it must outlive the handler and every answer still
// being computed.
LocalContentHandler::LocalContentHandler(const AssetBundle& bundle, std::string windowOrigin, TaskRuntime& runtime,
                                         std::vector<HttpHeader> securityHeaders)
    : state_(std::make_shared<const State>(State{&bundle, std::move(windowOrigin), std::move(securityHeaders)})),
      runtime_(&runtime) {}

void LocalContentHandler::handle(const HttpRequest& request, HttpResponder respond) const {
    // The task holds the shared state instead of `this`, so the handler may be destroyed before
    // the answer is computed.
    runtime_->spawn(
        [state = state_, url = request.url, respond = std::move(respond)] { respond(answer(*state, url)); });
}

HttpResponse LocalContentHandler::answer(std::string_view url) const {
    return answer(*state_, url);
}

namespace {

// A stored entry's bytes, handed out from the executable's data as read.
class StoredStream final : public BodyStream {
public:
    explicit StoredStream(std::vector<std::span<const std::uint8_t>> pieces) : pieces_(std::move(pieces)) {
        for (const auto& piece : pieces_) length_ += piece.size();
    }
    std::optional<std::uint64_t> length() const override { return length_; }
    bool readsFromMemory() const override { return true; }
    // Fills `out` across piece borders: with pieces of 10 and 5 bytes and room for 12, the first
    // call copies 10 and 2, the next the last 3, and the one after returns 0.
    std::size_t read(std::span<std::uint8_t> out) override {
        std::size_t written = 0;
        while (written < out.size() && piece_ < pieces_.size()) {
            const auto rest = pieces_[piece_].subspan(offset_);
            const std::size_t n = std::min(out.size() - written, rest.size());
            std::copy_n(rest.data(), n, out.data() + written);
            written += n;
            offset_ += n;
            if (offset_ == pieces_[piece_].size()) {
                ++piece_;
                offset_ = 0;
            }
        }
        return written;
    }

private:
    std::vector<std::span<const std::uint8_t>> pieces_;
    std::uint64_t length_ = 0;
    std::size_t piece_ = 0, offset_ = 0;
};

// A compressed entry's body: the first bytes decoded ahead (what the content
// type is told from), then the rest decoded as read.
class ReadAheadStream final : public BodyStream {
public:
    // Nothing when the first bytes do not decode.
    static std::shared_ptr<ReadAheadStream> start(std::span<const std::uint8_t> stream) {
        auto rest = std::make_unique<BrotliReader>(stream);
        ByteBuffer head;
        // As few bytes as tell the type: the answer (and its first bytes)
        // goes out sooner.
        const auto fill = [&](std::size_t want) {
            // Carries on after the bytes already decoded, so a second call extends the head; the
            // last resize drops the part never written.
            std::size_t got = head.size();
            head.resizeUninitialized(want);
            while (got < want) {
                const std::size_t n = rest->read({head.data() + got, want - got});
                if (n == 0) break;
                got += n;
            }
            head.resizeUninitialized(got);
            return got == want;
        };
        // When the first `fill` falls short, the stream has ended or failed, so there is nothing
        // more to decode.
        if (fill(kSignatureBytes) && signatureBytesFor(head.span()) > head.size()) fill(kSniffBytes);
        if (rest->failed()) return nullptr;
        return std::make_shared<ReadAheadStream>(std::move(head), std::move(rest));
    }
    ReadAheadStream(ByteBuffer head, std::unique_ptr<BrotliReader> rest)
        : head_(std::move(head)), rest_(std::move(rest)) {}
    std::span<const std::uint8_t> head() const { return head_.span(); }
    // Head and decoder are not mixed in one call: with 10 head bytes left and room for 100 it
    // returns 10, so a short count is not the end.
    std::size_t read(std::span<std::uint8_t> out) override {
        if (offset_ < head_.size()) {
            const std::size_t n = std::min(out.size(), head_.size() - offset_);
            std::copy_n(head_.data() + offset_, n, out.data());
            offset_ += n;
            return n;
        }
        return rest_->read(out);
    }

private:
    ByteBuffer head_;
    std::size_t offset_ = 0;
    std::unique_ptr<BrotliReader> rest_;
};

}  // namespace

HttpResponse LocalContentHandler::answer(const State& state, std::string_view url) {
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    static const std::string kPrefix = platform::canonicalSchemeOrigin(platform::kLocalContentScheme);
    const std::string_view rawPath = url.starts_with(kPrefix) ? url.substr(kPrefix.size()) : std::string_view();

    HttpResponse reply;
    for (const auto& h : state.securityHeaders) reply.headers.push_back(h);
    reply.headers.push_back({"Access-Control-Allow-Origin", state.windowOrigin});

    const std::string path = requestPath(rawPath);
    std::optional<ByteBuffer> body;      // a whole answer
    std::shared_ptr<BodyStream> stream;  // or a streamed one,
    std::span<const std::uint8_t> head;  // with its first bytes (what its type is told from)
    std::string matched;
    // For "docs" the order is "docs", "docs.html", "docs/index.html", "index.html". The last one
    // answers unknown paths with the start page, so the error below needs that entry to be absent
    // or undecodable too.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        const std::string key = normalizeAssetKey(candidate);
        const AssetEntry* entry = state.bundle->find(key);
        if (!entry) continue;
        // HTML is answered whole at any size, because its full text is repaired as UTF-8 below.
        if (entry->data.size() > kStreamAbove && !key.ends_with(".html")) {
            // Large: handed out as the web view reads it, stored bytes as they
            // are (whose first piece holds the bytes the type is told from)
            // and other streams decoded piece by piece.
            auto pieces = storedBrotliPieces(entry->data);
            // The type is told from one contiguous span, so several pieces qualify only if the
            // first holds 1 MiB; one of 300 KiB followed by others goes to the decoder instead.
            if (pieces && !pieces->empty() && (pieces->size() == 1 || pieces->front().size() >= kSniffBytes)) {
                head = pieces->front().first(std::min(kSniffBytes, pieces->front().size()));
                stream = std::make_shared<StoredStream>(std::move(*pieces));
            } else {
                auto decoded = ReadAheadStream::start(entry->data);
                if (!decoded) continue;
                head = decoded->head();
                stream = std::move(decoded);
            }
        } else if (!(body = brotliDecode(entry->data))) {
            continue;
        }
        matched = key;
        break;
    }
    if (!body && !stream) return errorReply(state.windowOrigin, "asset not found: " + path);

    if (matched.ends_with(".html")) {
        body = ByteBuffer(utf8Lossy(body->text()));
    }
    // The extension comes from the requested path, not from `matched`. `head` points into memory
    // the stream refers to or owns, so it is read before the stream is handed over.
    reply.headers.push_back({"Content-Type", std::string(contentTypeFor(stream ? head : body->span(), path))});
    for (const auto& h : reply.headers)
        if (!isValidHeaderValue(h.value)) return errorReply(state.windowOrigin, "failed to parse header value");
    reply.status = 200;
    if (stream)
        reply.stream = std::move(stream);
    else
        reply.body = std::move(*body);
    return reply;
}

}  // namespace solvane
