// Serving custom schemes with WebKit's URI-scheme API: the request handed to
// the core's handler, the reply handed back to WebKit, and the guard around
// reading request bodies.
//
// Threading: WebKit calls in on the main thread; the responder may be called
// from any thread and finishes the request on the main thread.
#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/read_ahead.h"
#include "platform/linux/gtk.backend.h"
#include "platform/linux/gtk.utils.h"

namespace solvane::platform::gtk {
namespace {

// The "scheme request" callback's data: the handler and a weak reference to
// the web view (the context may outlive it).
struct SchemeTarget {
    SchemeHandler handler;
    std::weak_ptr<Webview> webview;
    std::shared_ptr<BodyGuardState> guard;
    std::size_t headerLimit = 0;  // 0: none
};

void collectHeader(const char* name, const char* value, gpointer data) {
    static_cast<std::vector<HttpHeader>*>(data)->push_back({name, value});
}

void countHeader(const char* name, const char* value, gpointer data) {
    *static_cast<std::size_t*>(data) += std::strlen(name) + std::strlen(value);
}

// Reads up to `limit` bytes of a request body (held in memory by the engine).
std::vector<std::uint8_t> readBody(GInputStream* stream, std::size_t limit) {
    std::vector<std::uint8_t> body;
    if (!stream) return body;
    std::uint8_t chunk[16384];
    while (body.size() < limit) {
        gsize read = 0;
        const gsize want = std::min<std::size_t>(sizeof chunk, limit - body.size());
        if (!g_input_stream_read_all(stream, chunk, want, &read, nullptr, nullptr)) break;
        body.insert(body.end(), chunk, chunk + read);
        if (read < want) break;
    }
    return body;
}

// A GInputStream over the core's BodyStream (a streamed reply), which WebKit
// reads as it passes the body on, one small read at a time. A body that only
// copies from memory is read at once on the caller's thread; any other (a
// compressed entry) is decoded ahead on a thread of its own in large pieces
// (`ReadAhead`), and a read takes what is ready at once: only a read that
// finds nothing decoded yet waits, and is answered from the decoding thread.
struct CoreBodyStream {
    GInputStream parent;
    std::shared_ptr<BodyStream>* body;  // owned; freed with the stream
    ReadAhead* ahead;                   // `body`, when it is decoded ahead
};
struct CoreBodyStreamClass {
    GInputStreamClass parent;
};
gpointer coreBodyStreamParent = nullptr;  // the parent class, set once when the type is registered

gssize coreBodyRead(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
    auto* self = reinterpret_cast<CoreBodyStream*>(stream);
    return static_cast<gssize>((*self->body)->read({static_cast<std::uint8_t*>(buffer), count}));
}

// The read, done here for a body in memory or for what is decoded already;
// a read that finds nothing decoded yet is answered when the next piece is.
// (Any read_async of our own means GIO no longer threads the reads itself;
// the parent's read_finish takes the task's result, which GIO hands to the
// caller's own main context.)
void coreBodyReadAsync(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer data) {
    auto* self = reinterpret_cast<CoreBodyStream*>(stream);
    GTask* task = g_task_new(stream, cancellable, callback, data);  // (the stream stays while it does)
    g_task_set_priority(task, priority);
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), count);
    if (!self->ahead) {
        g_task_return_int(task, static_cast<gssize>((*self->body)->read(out)));
        g_object_unref(task);
        return;
    }
    if (const auto ready = self->ahead->tryRead(out)) {
        g_task_return_int(task, static_cast<gssize>(*ready));
        g_object_unref(task);
        return;
    }
    self->ahead->whenReady([task, out, ahead = self->ahead] {
        g_task_return_int(task, static_cast<gssize>(ahead->tryRead(out).value_or(0)));
        g_object_unref(task);
    });
}

void coreBodyFinalize(GObject* object) {
    delete reinterpret_cast<CoreBodyStream*>(object)->body;
    static_cast<GObjectClass*>(coreBodyStreamParent)->finalize(object);
}

GType coreBodyStreamType() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_INPUT_STREAM, "SolvaneCoreBodyStream", sizeof(CoreBodyStreamClass),
        [](gpointer klass, gpointer) {
            coreBodyStreamParent = g_type_class_peek_parent(klass);
            static_cast<GInputStreamClass*>(klass)->read_fn = coreBodyRead;
            static_cast<GInputStreamClass*>(klass)->read_async = coreBodyReadAsync;
            static_cast<GObjectClass*>(klass)->finalize = coreBodyFinalize;
        },
        sizeof(CoreBodyStream),
        [](GTypeInstance* instance, gpointer) {
            reinterpret_cast<CoreBodyStream*>(instance)->body = nullptr;
            reinterpret_cast<CoreBodyStream*>(instance)->ahead = nullptr;
        },
        GTypeFlags(0));
    return type;
}

void finishSchemeRequest(WebKitURISchemeRequest* request, HttpResponse reply) {
    GObjectPtr<GInputStream> stream;
    gint64 length = -1;  // unknown: a streamed body's, unless it says
    if (reply.stream) {
        if (const auto known = reply.stream->length()) length = static_cast<gint64>(*known);
        auto* core = static_cast<CoreBodyStream*>(g_object_new(coreBodyStreamType(), nullptr));
        if (!reply.stream->readsFromMemory()) {
            auto ahead = std::make_shared<ReadAhead>(std::move(reply.stream));
            core->ahead = ahead.get();
            reply.stream = std::move(ahead);
        }
        core->body = new std::shared_ptr<BodyStream>(std::move(reply.stream));
        stream.reset(reinterpret_cast<GInputStream*>(core));
    } else {
        length = static_cast<gint64>(reply.body.size());
        // The block goes to GLib without a copy; GLib hands the free function
        // its user data, so the block is that too.
        void* block = length ? reply.body.release() : nullptr;
        GBytesPtr bytes(length ? g_bytes_new_with_free_func(block, static_cast<gsize>(length), std::free, block)
                               : g_bytes_new(nullptr, 0));
        stream.reset(g_memory_input_stream_new_from_bytes(bytes.get()));
    }
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& h : reply.headers) {
        soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
        if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response.get(), h.value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The body of a custom-scheme request. A page that POSTs a Blob (or a
// FormData holding one) hands WebKit a body of blob references, which
// webkit_uri_scheme_request_get_http_body dereferences through a blob registry
// that does not exist in this process: a null read inside the call. Nothing
// on the request tells such a body apart before the call (its headers are
// those of any POST, and WebKitGTK 4.1 offers no other view of the body), so
// the call is made under a guard: a SIGSEGV raised while the main thread is
// inside it jumps back here and the request is refused. Any other SIGSEGV
// goes to the handler that was there before (or the default one).
//
// Jumping out of WebKit leaves what the call had allocated (about 2.7 KB).
// That is bounded: after 64 faults in one document no further body of that
// document is read (its requests get the unreadable-body error until the next
// load), so a hostile page costs at most 64 faults (about 170 KB) per load.
// Only the bridge's scheme reads bodies, and only once a request has passed
// its key and permission checks; local content never calls into this.
namespace body_guard {

thread_local sigjmp_buf* active = nullptr;  // set only around the guarded call, on the main thread
struct sigaction previous {};

void onSegv(int sig, siginfo_t* info, void* context) {
    if (active) siglongjmp(*active, 1);
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) return previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
        return previous.sa_handler(sig);
    }
    // Not ours and nobody else's: restore the default and let the fault recur.
    signal(sig, SIG_DFL);
}

void install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_sigaction = onSegv;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
}

}  // namespace body_guard

// Reads up to `limit` bytes of the request's body; nothing when WebKit could
// not produce it.
std::optional<std::vector<std::uint8_t>> readRequestBody(WebKitURISchemeRequest* request, std::size_t limit) {
    body_guard::install();
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0) {
        body_guard::active = nullptr;
        return std::nullopt;
    }
    body_guard::active = &jump;
    GInputStream* raw = webkit_uri_scheme_request_get_http_body(request);
    body_guard::active = nullptr;
    GObjectPtr<GInputStream> body(raw);
    return readBody(body.get(), limit);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* target = static_cast<SchemeTarget*>(data);
    HttpRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // Measured where the engine keeps them, before anything is copied.
        std::size_t size = 0;
        if (target->headerLimit) soup_message_headers_foreach(headers, countHeader, &size);
        if (target->headerLimit && size > target->headerLimit)
            r.headersTooLarge = true;
        else
            soup_message_headers_foreach(headers, collectHeader, &r.headers);
    }
    // The body is read only if the handler asks, while it runs here (the
    // request is ours until the handler returns).
    r.readBody = [request, guard = target->guard,
                  method = r.method](std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
        if (method == "GET" || method == "HEAD") return std::vector<std::uint8_t>();
        if (guard->faults.load() >= BodyGuardState::kMaxFaults) return std::nullopt;
        auto body = readRequestBody(request, limit);
        if (!body) guard->faults.fetch_add(1);
        return body;
    };
    // Our reference to the request ends when its reply is finished (on the
    // main thread); the handler calls the responder exactly once, a dropped
    // request included.
    auto* pending = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    HttpResponder respond = [pending](HttpResponse reply) {
        auto shared = std::make_shared<HttpResponse>(std::move(reply));
        runOnMainThreadOrQueue([pending, shared] {
            GObjectPtr<WebKitURISchemeRequest> finished(pending);
            if (shared->status == HttpResponse::kNoReply) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "request dropped");
                webkit_uri_scheme_request_finish_error(finished.get(), error);
                g_error_free(error);
                return;
            }
            finishSchemeRequest(finished.get(), std::move(*shared));
        });
    };
    target->handler(target->webview.lock(), std::move(r), std::move(respond));
}

}  // namespace

void registerScheme(WebKitWebContext* context, SchemeRegistration registration, std::weak_ptr<Webview> webview,
                    std::shared_ptr<BodyGuardState> guard) {
    const std::string scheme = registration.name;
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), onSchemeRequest,
        new SchemeTarget{std::move(registration.handler), std::move(webview), std::move(guard),
                         registration.headerLimit},
        +[](gpointer p) { delete static_cast<SchemeTarget*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace solvane::platform::gtk
