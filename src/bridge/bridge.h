// The host side of the command bridge: both transports (the `ipc` custom
// scheme and posted JSON texts), dispatch (origin, invoke key, permission,
// routing) and the replies.
//
// Threading: the web-view layer calls `handleSchemeRequest` and
// `handlePostMessage` on the main thread; commands may answer later from any
// thread (the responders are thread-safe). The group table is filled before
// the first page loads and read-only afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"
#include "bridge/channel.h"
#include "bridge/command.h"
#include "bridge/command_group.h"
#include "bridge/invoke_key.h"
#include "platform/traits.h"

namespace solvane {

class ResourceTables;
class TaskRuntime;
struct PermissionTables;

// How custom-scheme URLs look on this platform: "http://ipc.localhost/..."
// on Windows, "ipc://localhost/..." here.
using platform::SchemeUrlForm;

struct BridgeSettings {
    SchemeUrlForm urlForm = SchemeUrlForm::LocalhostSubdomain;
    bool useHttpsScheme = false;
};

// Page-controlled text as a diagnostic line may show it: printable ASCII as
// it is, every other byte (and the backslash) as \xNN, and at most 64 bytes
// followed by "... (<n> bytes)".
std::string forDiagnostic(std::string_view text);

// The local content origin in the platform's URL form.
std::string localContentOrigin(const BridgeSettings& settings);

// Parses a custom-scheme request with its body in `request.body` into a
// `CommandRequest` (labels left empty). Failures carry the reply's text;
// every one is status 500.
Result<CommandRequest> parseSchemeRequest(const HttpRequest& request);

// The largest invocation a page may send, as a posted text or as a scheme
// request's body: far above any command's arguments, and refused before it
// is parsed (a scheme body is read no further than this).
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;
// The most bytes of header names and values a scheme request may carry: the
// bridge's own headers and a browser's take a few KiB. A request with more
// is refused (status 431) before anything of it is copied or parsed.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;

// Parses a posted invocation (object or array form).
Result<CommandRequest> parsePostMessage(std::string_view text);

// The HTTP reply to a handled custom-scheme invocation.
HttpResponse schemeReply(const InvocationReply& response);
// The plain-text failure reply (status 500, 405) with the access-control headers.
HttpResponse schemeFailure(int status, std::string_view text);

// A JSON value inside an evaluated run-callback script: long objects and
// arrays are embedded as JSON.parse('...').
std::string callbackJsonExpression(const std::string& jsonText);

// What the bridge serves with; every part outlives the bridge.
struct BridgeParts {
    const InvokeKey& invokeKey;
    const PermissionTables* permissions;  // null: every checked command is refused
    const CommandRegistry& groups;
    ResourceTables& resources;
    TaskRuntime& runtime;
};

// Lines of a diagnostic a page can cause at will (a frame posting wrong
// keys in a loop): at most one a second. The first line is written at once;
// those within the next second are held back and counted, and the count goes
// with the next line written.
//
// Threading: any thread; `mutex_` guards `last_`, `held_` and `wrote_`.
class RateLimitedLines {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kInterval{1};

    explicit RateLimitedLines(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
    // The line to write now, with how many were held back before it; nothing
    // when this one is held back.
    std::optional<std::string> admit(std::string line);

private:
    Clock clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    std::size_t held_ = 0;
    bool wrote_ = false;
};

class Bridge {
public:
    Bridge(BridgeParts parts, BridgeSettings settings);

    // A request on the `ipc` scheme. `webview` is null when the web view that
    // owns the handler is gone. The headers are checked first (invoke key,
    // origin, permission); only then is the body read, through
    // `request.readBody` when the transport reads it on demand: a body the
    // engine cannot produce gets status 400, one above kMaxRequestBodyBytes
    // status 413. Headers above kMaxRequestHeaderBytes (the transport then
    // copied none) get status 431.
    void handleSchemeRequest(const std::shared_ptr<platform::Webview>& webview, const HttpRequest& request,
                             HttpResponder respond);
    // A text posted by a page at `pageUrl`.
    void handlePostMessage(const std::shared_ptr<platform::Webview>& webview, std::string_view pageUrl,
                           std::string_view text);

    // Dispatches a parsed invocation: origin kind, invoke key, permission,
    // routing. An invoke-key mismatch drops it without any reply.
    void dispatch(CommandRequest request, const std::shared_ptr<platform::Webview>& webview, InvocationSettler respond);

    InvocationOrigin originOf(const std::optional<Url>& url) const;
    ChannelDataCache& channelData() { return channelData_; }

    // Where the invoke-key diagnostic line goes (standard error by default;
    // at most one line a second, `RateLimitedLines`).
    void setDiagnosticSink(std::function<void(std::string_view)> sink) { diagnostic_ = std::move(sink); }

private:
    // The invoke key and the permission; the grants, or nothing once
    // `respond` has been settled (dropped for a wrong key, refused otherwise).
    std::optional<std::vector<CommandGrant>> admit(const CommandRequest& request,
                                                   const InvocationSettler& respond) const;
    // Hands an admitted invocation to its command group.
    void route(CommandRequest request, const std::shared_ptr<platform::Webview>& webview,
               std::vector<CommandGrant> grants, InvocationSettler respond);

    BridgeParts parts_;
    BridgeSettings settings_;
    Url localOrigin_;
    ChannelDataCache channelData_;
    std::function<void(std::string_view)> diagnostic_;
    mutable RateLimitedLines refusals_;  // the invoke-key diagnostic's
};

}  // namespace solvane
