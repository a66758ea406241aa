#include "platform/win32/win32.requests.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/read_ahead.h"
#include "base/text.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // (COM objects: see win32.com.h)

namespace solvane::platform::win32 {
namespace {

// A reply held in memory, as a body stream.
class BufferBody final : public BodyStream {
public:
    explicit BufferBody(ByteBuffer bytes) : bytes_(std::move(bytes)) {}
    std::size_t read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
        std::memcpy(out.data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    std::optional<std::uint64_t> length() const override { return bytes_.size(); }
    bool readsFromMemory() const override { return true; }

private:
    ByteBuffer bytes_;
    std::size_t offset_ = 0;
};

// The IStream the runtime reads a reply from: forward only, over the core's
// body stream, each read passed on as it comes (a large local entry is never
// copied whole). The runtime reads it on a thread of its own, so it is agile
// (no proxy between threads) and its reads are serialised by the lock; it may
// rewind before it reads, so a seek to the start that moves nothing, or to
// where the stream stands, is allowed.
class ReplyStream final : public ComObject<IStream> {
public:
    // A body that decodes as it is read (a compressed entry) is decoded ahead
    // on a thread of its own, in large pieces, while the runtime reads.
    explicit ReplyStream(std::shared_ptr<BodyStream> body)
        : ComObject({&IID_ISequentialStream, &IID_IStream, &IID_IAgileObject}),
          body_(body->readsFromMemory() ? std::move(body) : std::make_shared<ReadAhead>(std::move(body))) {}

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        std::lock_guard lock(mutex_);
        ULONG total = 0;
        auto* out = static_cast<std::uint8_t*>(buffer);
        // Fill the buffer unless the body ends: a short read means the end.
        while (total < count && !ended_) {
            const std::size_t n = body_->read({out + total, count - total});
            if (n == 0) ended_ = true;
            total += static_cast<ULONG>(n);
        }
        position_ += total;
        if (read) *read = total;
        return total < count ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    // It does not go back: a seek may only land where it stands.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        std::lock_guard lock(mutex_);
        const bool here =
            (origin == STREAM_SEEK_CUR && move.QuadPart == 0) ||
            (origin == STREAM_SEEK_SET && move.QuadPart >= 0 && static_cast<std::uint64_t>(move.QuadPart) == position_);
        if (!here) return STG_E_INVALIDFUNCTION;
        if (position) position->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_REVERTED; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    // The size only when it is known: a size of 0 would be read as an empty reply.
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        const auto length = body_->length();
        if (!length) return E_NOTIMPL;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->grfMode = STGM_READ;
        stat->cbSize.QuadPart = *length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::mutex mutex_;  // guards body_'s reads and the position: one read at a time
    std::shared_ptr<BodyStream> body_;
    std::uint64_t position_ = 0;
    bool ended_ = false;
};

// "Name: value" lines joined by CRLF, as CreateWebResourceResponse takes them.
std::wstring headerBlock(const std::vector<HttpHeader>& headers) {
    std::string block;
    for (const auto& h : headers) {
        if (!block.empty()) block += "\r\n";
        block += h.name + ": " + h.value;
    }
    return wide(block);
}

// Up to `limit` bytes of a request's body stream.
std::vector<std::uint8_t> readStream(IStream* stream, std::size_t limit) {
    std::vector<std::uint8_t> body;
    if (!stream) return body;
    std::uint8_t chunk[16384];
    while (body.size() < limit) {
        ULONG read = 0;
        const auto want = static_cast<ULONG>(std::min<std::size_t>(sizeof chunk, limit - body.size()));
        const HRESULT hr = stream->Read(chunk, want, &read);
        body.insert(body.end(), chunk, chunk + read);
        if (FAILED(hr) || read == 0) break;
    }
    return body;
}

}  // namespace

void SchemeRequests::serve(const ComRef<ICoreWebView2>& view, ComRef<ICoreWebView2Environment> environment,
                           std::vector<SchemeRegistration> schemes, bool https, std::weak_ptr<Webview> page) {
    environment_ = std::move(environment);
    struct Served {
        std::string prefix;  // "http://<scheme>."
        std::string name;
        SchemeHandler handler;
        std::size_t headerLimit;  // 0: none
    };
    auto served = std::make_shared<std::vector<Served>>();
    // Requests of service and shared workers too, where the runtime can say so:
    // the older filter sees only the documents'.
    auto view22 = view.as<ICoreWebView2_22>(IID_ICoreWebView2_22);
    for (auto& scheme : schemes) {
        std::string prefix = std::string(https ? "https://" : "http://") + scheme.name + ".";
        const std::wstring pattern = wide(prefix + "*");
        if (view22)
            view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                pattern.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
        else
            view->AddWebResourceRequestedFilter(pattern.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        served->push_back({std::move(prefix), std::move(scheme.name), std::move(scheme.handler), scheme.headerLimit});
    }
    auto onRequest = handler<ICoreWebView2WebResourceRequestedEventHandler>(
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [self = weak_from_this(), page, served](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* raw) {
            auto requests = self.lock();
            auto webview = page.lock();
            if (!requests || !webview || !raw) return S_OK;
            raw->AddRef();
            ComRef<ICoreWebView2WebResourceRequestedEventArgs> args(raw);
            ComRef<ICoreWebView2WebResourceRequest> request;
            if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
            CoText uri, method;
            request->get_Uri(uri.put());
            request->get_Method(method.put());
            const std::string address = narrow(uri.view());
            const auto scheme = std::find_if(served->begin(), served->end(), [&](const Served& s) {
                return equalsIgnoringAsciiCase(std::string_view(address).substr(0, s.prefix.size()), s.prefix);
            });
            if (scheme == served->end()) return S_OK;  // not ours: the network's

            HttpRequest r;
            r.method = method.view().empty() ? "GET" : narrow(method.view());
            r.url = scheme->name + "://" + address.substr(scheme->prefix.size());
            ComRef<ICoreWebView2HttpRequestHeaders> headers;
            ComRef<ICoreWebView2HttpHeadersCollectionIterator> it;
            if (SUCCEEDED(request->get_Headers(headers.put())) && headers &&
                SUCCEEDED(headers->GetIterator(it.put())) && it) {
                // Measured as they come, one at a time: past the scheme's
                // limit none is kept (and the rest are not read).
                BOOL has = FALSE;
                std::size_t size = 0;
                for (it->get_HasCurrentHeader(&has); has; it->MoveNext(&has)) {
                    CoText name, value;
                    if (FAILED(it->GetCurrentHeader(name.put(), value.put()))) continue;
                    size += name.view().size() + value.view().size();
                    if (scheme->headerLimit && size > scheme->headerLimit) {
                        r.headers.clear();
                        r.headersTooLarge = true;
                        break;
                    }
                    r.headers.push_back({narrow(name.view()), narrow(value.view())});
                }
            }
            // The body is read only if the handler asks, while it runs here
            // (the request is held meanwhile).
            r.readBody = [request = request.get(),
                          get = r.method](std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
                if (get == "GET" || get == "HEAD") return std::vector<std::uint8_t>();
                ComRef<IStream> content;
                if (FAILED(request->get_Content(content.put()))) return std::nullopt;
                return readStream(content.get(), limit);
            };
            ComRef<ICoreWebView2Deferral> deferral;
            if (FAILED(args->GetDeferral(deferral.put())) || !deferral) return S_OK;
            // The runtime's objects stay on the main thread: the responder
            // carries only the request's number.
            const std::uint64_t id = ++requests->lastRequest_;
            requests->pending_.emplace(id, PendingRequest{args, deferral});
            HttpResponder respond = [self, queue = requests->queue_, id](HttpResponse reply) {
                auto shared = std::make_shared<HttpResponse>(std::move(reply));
                queue([self, id, shared] {
                    if (auto live = self.lock()) live->answer(id, std::move(*shared));
                });
            };
            scheme->handler(webview, std::move(r), std::move(respond));
            return S_OK;
        });
    view_ = view;
    view->add_WebResourceRequested(onRequest.get(), &token_);
}

void SchemeRequests::answer(std::uint64_t id, HttpResponse reply) {
    auto entry = pending_.find(id);
    if (entry == pending_.end() || !environment_) return;  // the web view closed meanwhile
    const PendingRequest request = std::move(entry->second);
    pending_.erase(entry);
    // No reply (a dropped invocation): completing without a response would
    // send the request to the network, so it gets one the page's fetch treats
    // as a failed load: no body, and no header that lets the page read it.
    if (reply.status == HttpResponse::kNoReply) {
        ComRef<ICoreWebView2WebResourceResponse> refused;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"", refused.put())))
            request.args->put_Response(refused.get());
        request.deferral->Complete();
        return;
    }
    std::shared_ptr<BodyStream> body =
        reply.stream ? std::move(reply.stream) : std::make_shared<BufferBody>(std::move(reply.body));
    ComRef<IStream> stream(new ReplyStream(std::move(body)));
    ComRef<ICoreWebView2WebResourceResponse> response;
    const std::wstring reason = wide(reasonPhrase(reply.status));
    if (SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), reply.status, reason.c_str(),
                                                          headerBlock(reply.headers).c_str(), response.put())))
        request.args->put_Response(response.get());
    request.deferral->Complete();
}

void SchemeRequests::forget() {
    if (view_) view_->remove_WebResourceRequested(token_);
    view_ = ComRef<ICoreWebView2>();
    pending_.clear();
    environment_ = ComRef<ICoreWebView2Environment>();
}

}  // namespace solvane::platform::win32
