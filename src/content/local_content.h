// The local content scheme: answers a web view's requests from the asset
// bundle. Requests arrive in the canonical form appcontent://localhost/<path>.
//
// Threading: `handle` may be called on any thread and returns at once; the
// answer is computed on a worker of the task runtime. A handler's state is
// immutable and shared by its in-flight requests, so no lock is needed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"
#include "base/url.h"
#include "content/asset_bundle.h"
#include "content/content_type.h"

namespace solvane {

class TaskRuntime;

// Entries whose stored stream is larger than this are streamed (handed out
// as the web view reads them); smaller ones are answered whole.
inline constexpr std::size_t kStreamAbove = 1u << 20;
// A streamed reply's first bytes, what its type is told from: as much as the
// content-type table reads at most (decoded before it answers, for a
// compressed entry: first `kSignatureBytes`, and more only when those do not
// tell the type: `signatureBytesFor`).
inline constexpr std::size_t kSniffBytes = kMostSignatureBytes;

// The origin a web view's local content replies name in
// Access-Control-Allow-Origin, fixed from the web view's start URL.
std::string windowOriginOf(std::string_view startUrl, bool useHttpsScheme);

class LocalContentHandler {
public:
    // `securityHeaders`: extra reply headers the configuration may name
    // (none in this product); added before Access-Control-Allow-Origin.
    LocalContentHandler(const AssetBundle& bundle, std::string windowOrigin, TaskRuntime& runtime,
                        std::vector<HttpHeader> securityHeaders = {});

    // Only the URL is read; method, headers and body make no difference.
    void handle(const HttpRequest& request, HttpResponder respond) const;

    // The answer for one URL, computed on the calling thread.
    HttpResponse answer(std::string_view url) const;

private:
    struct State {
        const AssetBundle* bundle;
        std::string windowOrigin;
        std::vector<HttpHeader> securityHeaders;
    };
    static HttpResponse answer(const State& state, std::string_view url);

    std::shared_ptr<const State> state_;
    TaskRuntime* runtime_;
};

}  // namespace solvane
