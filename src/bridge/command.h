// One command invocation as the host sees it, its reply, and the interfaces
// through which commands reach the calling web view.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"
#include "base/http_message.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/result.h"
#include "base/url.h"
#include "bridge/permissions.h"
#include "platform/webview.h"

namespace solvane {

class ChannelDataCache;
class ResourceTables;
class TaskRuntime;

using CallbackId = std::uint32_t;

struct CommandRequest {
    std::string command;  // "plugin:updater|check"
    CallbackId callback = 0;
    CallbackId error = 0;
    std::optional<Url> originUrl;
    // JSON arguments come as their checked text (members parsed when read)
    // or as a value; bytes as they are.
    std::variant<Json, ByteBuffer, JsonObjectText> body = Json::object();
    std::vector<HttpHeader> headers;
    std::string invokeKey;
    std::string windowLabel;
    std::string webviewLabel;
    bool customProtocolIpcBlocked = false;  // post-message only
};

// A JSON text that is already serialised (a parked channel payload, say).
struct JsonText {
    std::string text;
};

// Exactly one of: a JSON success (serialised text), a bytes success, an error.
struct InvocationReply {
    enum class Kind { JsonValue, RawBytes, ErrorValue };
    Kind kind = Kind::JsonValue;
    std::string json;  // Kind::JsonValue: the result's text
    ByteBuffer bytes;  // Kind::RawBytes
    Json error;        // Kind::ErrorValue

    static InvocationReply ok(const Json& value) { return {Kind::JsonValue, dumpJson(value), {}, {}}; }
    static InvocationReply okBytes(ByteBuffer bytes) { return {Kind::RawBytes, {}, std::move(bytes), {}}; }
    static InvocationReply fail(Json error) { return {Kind::ErrorValue, {}, {}, std::move(error)}; }
    static InvocationReply fail(const Error& error) { return fail(Json(error.message)); }
};

// Settles one invocation. The first call delivers; later calls do nothing.
// Safe to call from any thread.
class InvocationSettler {
public:
    using Deliver = std::function<void(InvocationReply)>;
    // `drop` releases the transport's request when the invocation is dropped
    // without a reply (a wrong invoke key).
    explicit InvocationSettler(Deliver deliver, std::function<void()> drop = {})
        : state_(std::make_shared<State>(std::move(deliver), std::move(drop))) {}
    void operator()(InvocationReply response) const {
        if (!state_->done.exchange(true)) state_->deliver(std::move(response));
    }
    void ok(const Json& value) const { (*this)(InvocationReply::ok(value)); }
    void fail(const Error& error) const { (*this)(InvocationReply::fail(error)); }
    // Settles the invocation without a reply.
    void drop() const {
        if (!state_->done.exchange(true) && state_->drop) state_->drop();
    }

private:
    struct State {
        State(Deliver d, std::function<void()> dr) : deliver(std::move(d)), drop(std::move(dr)) {}
        Deliver deliver;
        std::function<void()> drop;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

// Everything a command gets: the request, the caller, the reply.
struct Invocation {
    CommandRequest request;
    std::string group;    // between "plugin:" and the first "|"
    std::string command;  // after that "|" up to the next "|"
    std::shared_ptr<platform::Webview> webview;
    std::vector<CommandGrant> grants;
    InvocationSettler respond;
    ResourceTables* resources = nullptr;
    ChannelDataCache* channelData = nullptr;
    TaskRuntime* runtime = nullptr;
};

}  // namespace solvane
