// The local schemes in WebView2's form, http://<scheme>.localhost/...:
// the runtime's web-resource requests of those addresses are handed to the
// scheme's handler as <scheme>://localhost/..., and each reply comes back
// through the request's deferral, as a stream the runtime reads (a large
// local entry is never copied whole).
//
// Threading: `serve` and `forget` on the main thread, where the runtime's
// requests arrive; the handlers' responders may be called from any thread
// (the reply is queued for the main thread). The reply streams are read by
// the runtime on a thread of its own, one read at a time.
#pragma once

#include "platform/win32/win32.webview2.h"  // windows.h first

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/window_system.h"

namespace solvane::platform::win32 {

class SchemeRequests : public std::enable_shared_from_this<SchemeRequests> {
public:
    // `queue` runs a task on the main thread later.
    explicit SchemeRequests(std::function<void(std::function<void()>)> queue) : queue_(std::move(queue)) {}

    // Serves `schemes` (https: in the https form) to the page of `view`, whose
    // replies `environment` makes; each handler is given `page` (null once
    // it has gone).
    void serve(const ComRef<ICoreWebView2>& view, ComRef<ICoreWebView2Environment> environment,
               std::vector<SchemeRegistration> schemes, bool https, std::weak_ptr<Webview> page);
    // The runtime goes: its request event no longer reaches us, the
    // requests still waiting for replies are let go, and replies that come
    // later are dropped.
    void forget();

private:
    // A request waiting for its reply.
    struct PendingRequest {
        ComRef<ICoreWebView2WebResourceRequestedEventArgs> args;
        ComRef<ICoreWebView2Deferral> deferral;
    };
    // Hands the reply of request `id` to the runtime.
    void answer(std::uint64_t id, HttpResponse reply);

    std::function<void(std::function<void()>)> queue_;
    // Main thread only, like every object of the runtime:
    ComRef<ICoreWebView2Environment> environment_;
    ComRef<ICoreWebView2> view_;  // whose request event is ours (`token_`)
    EventRegistrationToken token_{};
    std::map<std::uint64_t, PendingRequest> pending_;
    std::uint64_t lastRequest_ = 0;
};

}  // namespace solvane::platform::win32
