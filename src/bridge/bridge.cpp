/*
 * Carries a page's command calls to the command groups and their replies back, over two
 * transports: HTTP requests on a custom scheme, and posted messages. Both become a CommandRequest,
 * which `admit` checks for the invoke key, the origin and the permission before `route` finds the
 * group and runs the command. The scheme path admits a request before it reads the body, while a
 * posted message is parsed whole first and then goes through `dispatch`. Replies return through an
 * InvocationSettler, which each transport builds to write an HTTP response or to run a script in
 * the page.
 */
#include "bridge/bridge.h"

#include <cstdio>

#include "base/text.h"
#include "base/utf8.h"
#include "bridge/args.h"
#include "bridge/page_scripts.h"
#include "bridge/permissions.h"
#include "bridge/resource_table.h"

namespace solvane {
namespace {

// A cross-origin script can read only a few standard response headers unless others are exposed,
// so without the second header the page could not see whether `Bridge-Response` says ok or error.
void accessControl(HttpResponse& r) {
    r.headers.push_back({"Access-Control-Allow-Origin", "*"});
    r.headers.push_back({"Access-Control-Expose-Headers", "Bridge-Response"});
}

// "type/subtype" of a media type, lower case; nothing when it is not one.
std::optional<std::string> mediaTypeEssence(std::string_view value) {
    // With no semicolon `find` gives npos and `substr` takes the whole value. The parameters are
    // checked but left out of the result: "Application/JSON; charset=utf-8" gives
    // "application/json".
    const auto semicolon = value.find(';');
    const std::string_view essence = trimmed(value.substr(0, semicolon));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return std::nullopt;
    for (std::size_t i = 0; i < essence.size(); ++i)
        if (i != slash && !isHttpTokenChar(essence[i])) return std::nullopt;
    if (semicolon != std::string_view::npos) {
        // parameters: name=value pairs separated by ";"
        std::string_view params = value.substr(semicolon + 1);
        while (!params.empty()) {
            const auto next = params.find(';');
            const std::string_view param = trimmed(params.substr(0, next));
            // Empty parameters, such as the one after a trailing ";", are passed over. Of the
            // others only the name before "=" is checked, not the value.
            if (!param.empty()) {
                const auto eq = param.find('=');
                if (eq == std::string_view::npos || eq == 0) return std::nullopt;
                for (char c : param.substr(0, eq))
                    if (!isHttpTokenChar(c)) return std::nullopt;
            }
            if (next == std::string_view::npos) break;
            params.remove_prefix(next + 1);
        }
    }
    return asciiLower(essence);
}

// A header that must be present and readable, then checked by `parse`.
template <typename T, typename Parse>
Result<T> requiredHeader(const HttpRequest& request, std::string_view name, std::string_view missing,
                         std::string_view notText, Parse parse) {
    // Absent, unreadable and badly formed headers are told apart: the first two fail with the
    // texts given, the last with whatever `parse` reports.
    const std::string* value = request.header(name);
    if (!value) return fail(std::string(missing));
    if (!isVisibleAscii(*value)) return fail(std::string(notText));
    return parse(*value);
}

Result<CallbackId> callbackHeader(const HttpRequest& request, std::string_view name, std::string_view kind) {
    const std::string which(kind);
    return requiredHeader<CallbackId>(request, name, "missing " + std::string(name) + " header",
                                      "Bridge " + which + " header value must be a string",
                                      [&](const std::string& v) -> Result<CallbackId> {
                                          // Follows the rules of `parseU32Decimal`, so "+7" is
                                          // read as 7, while an empty value or one above
                                          // 4294967295 is refused.
                                          auto id = parseU32Decimal(v);
                                          if (!id)
                                              return fail("Bridge " + which + " header value must be a numeric string");
                                          return *id;
                                      });
}

Result<CallbackId> callbackField(const Json& value) {
    auto id = jsonAs<std::uint32_t>(value);
    if (!id) return fail(id.error());
    return id;
}

}  // namespace

std::string forDiagnostic(std::string_view text) {
    constexpr std::size_t kShown = 64;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a negative char would shift to a negative index into
    // `kHex`. The backslash is escaped too, so an escape in the output cannot be confused with the
    // same characters in the input; a line feed comes out as "\x0a" and cannot start a new line in
    // the log.
    for (unsigned char c : text.substr(0, kShown)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // The count is of the whole input, not of what is shown: 100 letters give the first 64 and
    // then "... (100 bytes)".
    if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string localContentOrigin(const BridgeSettings& settings) {
    return platform::schemeOrigin(settings.urlForm, platform::kLocalContentScheme, settings.useHttpsScheme);
}

// ---- custom scheme -----------------------------------------------------------------

namespace {

// The request's media type as the body's parser needs it; see parseSchemeHeaders.
struct SchemeBodyKind {
    std::string mediaType = "application/octet-stream";
    // The header as the page wrote it, used only in the refusal text; decisions go by `mediaType`,
    // which is lower case and has no parameters.
    std::string mediaTypeText = mediaType;
};

// Everything of a custom-scheme invocation that its headers and address carry.
Result<std::pair<CommandRequest, SchemeBodyKind>> parseSchemeHeaders(const HttpRequest& request) {
    CommandRequest r;
    auto url = Url::parse(request.url);
    // An address that does not parse is not refused here: it leaves the command name empty, and
    // `route` then answers that there is no such command.
    std::string_view path = url ? std::string_view(url->path()) : std::string_view();
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Escapes are decoded before the bytes are read as UTF-8, since one character may be spread
    // over several escapes. "/plugin%3Aa%7Cb" gives "plugin:a|b".
    r.command = utf8Lossy(percentDecode(path));

    // Content type: absent or unreadable means bytes.
    SchemeBodyKind kind;
    if (const std::string* ct = request.header("Content-Type"); ct && isVisibleAscii(*ct)) {
        auto essence = mediaTypeEssence(*ct);
        // A content type that is readable but malformed is an error, unlike a missing one, which
        // keeps the default of bytes.
        if (!essence) return fail("unknown content type");
        kind.mediaType = *essence;
        kind.mediaTypeText = *ct;
    }

    r.invokeKey = TRY(requiredHeader<std::string>(request, "Bridge-Invoke-Key", "missing Bridge-Invoke-Key header",
                                                  "Bridge invoke key header value must be a string",
                                                  [](const std::string& v) -> Result<std::string> { return v; }));
    r.originUrl =
        TRY(requiredHeader<Url>(request, "Origin", "missing Origin header", "Origin header value must be a string",
                                [](const std::string& v) -> Result<Url> {
                                    auto u = Url::parse(v);
                                    if (!u) return fail("Origin header is not a valid URL");
                                    return u;
                                }));

    r.callback = TRY(callbackHeader(request, "Bridge-Callback", "callback"));
    r.error = TRY(callbackHeader(request, "Bridge-Error", "error"));
    // Comes after the required headers, so a request lacking one of them reports that first, and
    // before the body, so an unsupported type costs no body read.
    if (kind.mediaType != "application/octet-stream" && kind.mediaType != "application/json")
        return fail("content type " + kind.mediaTypeText + " is not implemented");
    r.headers = request.headers;
    return std::pair(std::move(r), std::move(kind));
}

// The arguments from the body, as its media type says.
Result<void> parseSchemeBody(CommandRequest& r, const SchemeBodyKind& kind, std::vector<std::uint8_t> body) {
    if (kind.mediaType == "application/octet-stream") {
        r.body = ByteBuffer(body);
    } else if (body.empty()) {
        // An empty JSON body counts as an object without members, so a command without arguments
        // can be called with no body.
        r.body = Json::object();
    } else if (auto text = JsonObjectText::read(std::string(body.begin(), body.end()))) {
        // Kept as text, so CommandArgs parses only the members that the command asks for.
        r.body = std::move(*text);
    } else {
        // Reached by JSON that is not an object and by text the scan refuses. `read` was given a
        // copy, so `body` is still whole here, and parseJson supplies the error text if it fails
        // as well.
        r.body = TRY(parseJson({reinterpret_cast<const char*>(body.data()), body.size()}));
    }
    return {};
}

}  // namespace

Result<CommandRequest> parseSchemeRequest(const HttpRequest& request) {
    // Parses headers and body in one go, taking the body from `request.body` and not from
    // `readBody`. It makes no check of key or permission; those belong to `admit`.
    auto [r, kind] = TRY(parseSchemeHeaders(request));
    TRY(parseSchemeBody(r, kind, request.body));
    // The explicit move is needed: `r` is a structured binding, not a local variable, so a plain
    // return would copy the request with its body.
    return std::move(r);
}

HttpResponse schemeFailure(int status, std::string_view text) {
    HttpResponse r;
    r.status = status;
    // Must stay the first header pushed: the preflight answer in `handleSchemeRequest` removes the
    // first header to get rid of it.
    r.headers.push_back({"Content-Type", "text/plain"});
    accessControl(r);
    r.body = ByteBuffer(text);
    return r;
}

// A command that fails still answers with status 200; the page tells success from failure by
// `Bridge-Response`. Other statuses come from `schemeFailure`, which does not set that header.
HttpResponse schemeReply(const InvocationReply& response) {
    HttpResponse r;
    r.status = 200;
    switch (response.kind) {
        case InvocationReply::Kind::JsonValue:
            r.headers.push_back({"Content-Type", "application/json"});
            r.headers.push_back({"Bridge-Response", "ok"});
            r.body = ByteBuffer(response.json);
            break;
        case InvocationReply::Kind::RawBytes:
            r.headers.push_back({"Content-Type", "application/octet-stream"});
            r.headers.push_back({"Bridge-Response", "ok"});
            r.body = response.bytes;
            break;
        case InvocationReply::Kind::ErrorValue:
            r.headers.push_back({"Content-Type", "application/json"});
            r.headers.push_back({"Bridge-Response", "error"});
            r.body = ByteBuffer(dumpJson(response.error));
            break;
    }
    accessControl(r);
    return r;
}

// ---- post-message --------------------------------------------------------------------

namespace {

// The order matters: `messageRequest` addresses the fields by index, and a message sent as an
// array gives them in this same order. Index 3 is the payload and index 4 the options, the one
// field that may be missing.
constexpr std::array<std::string_view, 6> kMessageFields = {"cmd",     "callback", "error",
                                                            "payload", "options",  "__BRIDGE_INVOKE_KEY__"};

// The request of a posted message from its six fields (options may be
// missing); the payload is `payload` when it came as checked text.
Result<CommandRequest> messageRequest(const std::array<const Json*, 6>& fields, std::optional<JsonObjectText> payload) {
    // Every entry of `fields` but the options is dereferenced without a test, so callers must have
    // refused a message that lacks one. An entry may point to a JSON null; the options then count
    // as missing, while the other typed fields are left to `jsonAs`.
    CommandRequest r;
    auto cmd = jsonAs<std::string>(*fields[0]);
    if (!cmd) return fail("JSON error: " + cmd.error());
    r.command = std::move(*cmd);
    auto callback = callbackField(*fields[1]);
    if (!callback) return fail("JSON error: " + callback.error());
    r.callback = *callback;
    auto error = callbackField(*fields[2]);
    if (!error) return fail("JSON error: " + error.error());
    r.error = *error;
    if (payload)
        r.body = std::move(*payload);
    else
        r.body = *fields[3];
    if (const Json* options = fields[4]; options && !options->is_null()) {
        if (!options->is_object()) return fail("JSON error: " + jsonInvalidType(*options, "struct options").message);
        if (auto h = options->find("headers"); h != options->end() && !h->is_null()) {
            if (!h->is_object()) return fail("JSON error: " + jsonInvalidType(*h, "a map").message);
            // One header value that is not a string refuses the whole message; it is not skipped.
            for (auto it = h->begin(); it != h->end(); ++it) {
                auto value = jsonAs<std::string>(it.value());
                if (!value) return fail("JSON error: " + value.error());
                r.headers.push_back({it.key(), *value});
            }
        }
        if (auto b = options->find("customProtocolIpcBlocked"); b != options->end() && !b->is_null()) {
            auto blocked = jsonAs<bool>(*b);
            if (!blocked) return fail("JSON error: " + blocked.error());
            r.customProtocolIpcBlocked = *blocked;
        }
    }
    auto key = jsonAs<std::string>(*fields[5]);
    if (!key) return fail("JSON error: " + key.error());
    r.invokeKey = std::move(*key);
    return r;
}

// A message object read from its checked text: the small fields are parsed,
// an object payload stays text.
Result<CommandRequest> messageFromText(const JsonObjectText& message) {
    // `fields` points into this array, which must therefore live until `messageRequest` has copied
    // what it needs.
    std::array<Json, 6> values;
    std::array<const Json*, 6> fields{};
    std::optional<JsonObjectText> payload;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto member = message.member(kMessageFields[i]);
        if (!member) {
            if (i != 4) return fail("JSON error: missing field `" + std::string(kMessageFields[i]) + "`");
            continue;
        }
        fields[i] = &values[i];
        // Only an object can stay text. For an array, a string or another value `object` gives
        // nothing, and the payload is parsed below like the small fields. When it does stay text,
        // `values[3]` is left unfilled and `messageRequest` uses `payload` instead.
        if (i == 3 && (payload = message.object(kMessageFields[i]))) continue;  // stays text
        auto value = parseJson(*member);
        if (!value) return fail("JSON error: " + value.error());
        values[i] = std::move(*value);
    }
    return messageRequest(fields, std::move(payload));
}

}  // namespace

Result<CommandRequest> parsePostMessage(std::string_view text) {
    // Checked before the text is copied or scanned, so an oversized message costs neither.
    if (text.size() > kMaxRequestBodyBytes)
        return fail("JSON error: a posted message of " + std::to_string(text.size()) +
                    " bytes is larger than the 16 MiB one may carry");
    if (auto message = JsonObjectText::read(std::string(text))) return messageFromText(*message);
    // Takes the messages that the scan does not: the array form, and objects in a text that only
    // parseJson reads. It also gives the error text for what is not JSON at all.
    auto parsed = parseJson(text);
    if (!parsed) return fail("JSON error: " + parsed.error());
    const Json& m = *parsed;
    std::array<const Json*, 6> fields{};
    if (m.is_array()) {
        if (m.size() != 6)
            return fail("JSON error: invalid length " + std::to_string(m.size()) +
                        ", expected struct message with 6 elements");
        // The array form has no names, so position alone decides. All six elements must be there;
        // a null in the fifth place stands for no options.
        for (std::size_t i = 0; i < 6; ++i) fields[i] = &m[i];
    } else if (m.is_object()) {
        for (std::size_t i = 0; i < 6; ++i) {
            auto it = m.find(std::string(kMessageFields[i]));
            if (it != m.end())
                fields[i] = &*it;
            else if (i != 4)
                return fail("JSON error: missing field `" + std::string(kMessageFields[i]) + "`");
        }
    } else {
        return fail("JSON error: " + jsonInvalidType(m, "struct message").message);
    }
    return messageRequest(fields, std::nullopt);
}

std::string callbackJsonExpression(const std::string& jsonText) {
    constexpr std::size_t kLongJson = 10240;
    constexpr std::size_t kMaxStringForm = 1073741822;
    // Short text and long scalars go into the script as they are. The size test must come first:
    // it returns for empty text, on which `front` would be undefined. Text of 10240 bytes is still
    // short, and 10241 bytes beginning with "{" or "[" go on to `jsonParseExpression`.
    if (jsonText.size() <= kLongJson || (jsonText.front() != '{' && jsonText.front() != '[')) return jsonText;
    std::string out = jsonParseExpression(jsonText);
    return out.size() >= kMaxStringForm ? jsonText : out;
}

std::optional<std::string> RateLimitedLines::admit(std::string line) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // `wrote_` lets the first line through while `last_` holds no real time yet. `last_` moves
    // only when a line is let out, so a steady stream of refusals still yields one line per
    // interval and does not silence itself.
    if (wrote_ && now - last_ < kInterval) {
        ++held_;
        return std::nullopt;
    }
    // If three lines were held back, the next one let out ends in " (and 3 more held back since
    // the last line)", and the count starts again.
    if (held_ > 0) line += " (and " + std::to_string(held_) + " more held back since the last line)";
    held_ = 0;
    wrote_ = true;
    last_ = now;
    return line;
}

// ---- the bridge ------------------------------------------------------------------------

Bridge::Bridge(BridgeParts parts, BridgeSettings settings)
    : parts_(parts),
      settings_(std::move(settings)),
      localOrigin_(*Url::parse(localContentOrigin(settings_))),
      diagnostic_(
          [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }) {}

InvocationOrigin Bridge::originOf(const std::optional<Url>& url) const {
    // With no known origin the call is not local, so it needs a grant whatever the command, except
    // for the channel fetch.
    if (!url) return {false, std::nullopt};
    // Compares parsed parts, not text. Url leaves out a default port, so an address that spells it
    // out still matches one that does not.
    if (url->scheme() == localOrigin_.scheme() && url->host() == localOrigin_.host() &&
        url->port() == localOrigin_.port())
        return {true, std::nullopt};
    // In this address form each webview scheme has a host of its own, `<scheme>.localhost`, so
    // pages served under the program's other schemes count as local too.
    if (url->scheme() == localOrigin_.scheme() && settings_.urlForm == SchemeUrlForm::LocalhostSubdomain)
        for (const auto scheme : platform::kWebviewSchemes)
            if (url->host() == std::string(scheme) + ".localhost") return {true, std::nullopt};
    return {false, url};
}

void Bridge::handleSchemeRequest(const std::shared_ptr<platform::Webview>& webview, const HttpRequest& request,
                                 HttpResponder respond) {
    if (request.method == "OPTIONS") {
        HttpResponse r = schemeFailure(200, "");
        r.headers.erase(r.headers.begin());  // no Content-Type on the preflight answer
        r.headers.push_back({"Access-Control-Allow-Headers", "*"});
        // The engines keep a preflight's answer for this long (Chromium up to
        // two hours): a page pays one preflight, not one per call.
        r.headers.push_back({"Access-Control-Max-Age", "7200"});
        respond(std::move(r));
        return;
    }
    if (request.method != "POST") {
        respond(schemeFailure(405, "only POST and OPTIONS are allowed"));
        return;
    }
    if (request.headersTooLarge) {
        respond(schemeFailure(431, "request headers larger than the 64 KiB one may carry are refused"));
        return;
    }
    if (!webview) {
        respond(schemeFailure(500, "failed to acquire webview reference"));
        return;
    }
    auto parsed = parseSchemeHeaders(request);
    if (!parsed) {
        respond(schemeFailure(500, parsed.error()));
        return;
    }
    auto& [command, kind] = *parsed;
    // The labels come from the webview itself and must be set before `admit`, which looks up
    // permissions by them.
    command.windowLabel = webview->windowLabel();
    command.webviewLabel = webview->label();
    // Shared because the reply, the drop and the body failures below may each have to answer.
    // `respond` is moved from here on, so later code must go through `shared`.
    auto shared = std::make_shared<HttpResponder>(std::move(respond));
    InvocationSettler responder([shared](InvocationReply r) { (*shared)(schemeReply(r)); },
                                [shared] {
                                    HttpResponse none;
                                    none.status = HttpResponse::kNoReply;
                                    (*shared)(std::move(none));
                                });
    // The key, the origin and the permission are settled before the body is
    // read: a page without the key cannot make the host read (or hold) its body.
    auto grants = admit(command, responder);
    if (!grants) return;

    std::vector<std::uint8_t> body;
    if (request.readBody) {
        // Asking for one byte over the limit is what tells a body of exactly the limit, which is
        // accepted, from a larger one, without reading the rest of it.
        auto read = request.readBody(kMaxRequestBodyBytes + 1);
        if (!read) {
            (*shared)(schemeFailure(400, "request body is not readable"));
            return;
        }
        body = std::move(*read);
    } else {
        body = request.body;
    }
    if (body.size() > kMaxRequestBodyBytes) {
        (*shared)(schemeFailure(413, "a request body larger than the 16 MiB one may carry is refused"));
        return;
    }
    // The failures of this stage use `shared` directly, because a failure sent through `responder`
    // would go out as status 200 with an error value.
    if (auto r = parseSchemeBody(command, kind, std::move(body)); !r) {
        (*shared)(schemeFailure(500, r.error()));
        return;
    }
    route(std::move(command), webview, std::move(*grants), std::move(responder));
}

void Bridge::handlePostMessage(const std::shared_ptr<platform::Webview>& webview, std::string_view pageUrl,
                               std::string_view text) {
    auto parsed = parsePostMessage(text);
    // Without a parsed message there is no callback id to answer to, so the error goes to the
    // page's console. `dumpJson` quotes and escapes the text, which keeps it a string inside the
    // script.
    if (!parsed) {
        (void)webview->evaluateScript("console.error(" + dumpJson(Json(parsed.error())) + ")");
        return;
    }
    CommandRequest& request = *parsed;
    // The origin comes from the `pageUrl` argument, never from a field of the message. If it does
    // not parse, the origin stays unset and `originOf` treats the call as not local.
    if (auto url = Url::parse(pageUrl)) request.originUrl = std::move(*url);
    request.windowLabel = webview->windowLabel();
    request.webviewLabel = webview->label();

    // The channel fetch command must answer directly, since sending its own reply through the
    // channel cache would call for yet another fetch. A page that reports the custom protocol as
    // blocked also gets its replies in the script.
    const bool mayUseChannel = request.command != kChannelFetchCommand && !request.customProtocolIpcBlocked;
    // Copied out now because `request` is moved away below, while the reply may come much later.
    const CallbackId success = request.callback, error = request.error;
    // Points into this Bridge, which must therefore outlive every reply still pending.
    ChannelDataCache* cache = &channelData_;
    // Held weakly, so a slow command does not keep a closed webview alive; a reply that finds it
    // gone is discarded.
    std::weak_ptr<platform::Webview> target = webview;
    dispatch(std::move(request), webview,
             InvocationSettler([target, success, error, mayUseChannel, cache](InvocationReply r) {
                 auto page = target.lock();
                 if (!page) return;
                 // `value` is placed in the script as an expression, without quoting, so it must
                 // already be JSON or JavaScript.
                 const auto run = [&](CallbackId id, const std::string& value) {
                     (void)page->evaluateScript(std::string(kRunCallback) + std::to_string(id) + ", " + value + ")");
                 };
                 switch (r.kind) {
                     case InvocationReply::Kind::ErrorValue: {
                         run(error, callbackJsonExpression(dumpJson(r.error)));
                         break;
                     }
                     case InvocationReply::Kind::RawBytes:
                         if (mayUseChannel)
                             (void)sendOneShot(*page, *cache, success, std::move(r.bytes));
                         else
                             run(success, byteArrayJson(r.bytes.span()));
                         break;
                     case InvocationReply::Kind::JsonValue:
                         // Only objects and arrays take the channel; numbers, strings and the like
                         // go straight into the script. The test for empty text guards `front`.
                         if (mayUseChannel && !r.json.empty() && (r.json.front() == '{' || r.json.front() == '['))
                             (void)sendOneShot(*page, *cache, success, JsonText{std::move(r.json)});
                         else
                             run(success, callbackJsonExpression(r.json));
                         break;
                 }
             }));
}

void Bridge::dispatch(CommandRequest request, const std::shared_ptr<platform::Webview>& webview,
                      InvocationSettler respond) {
    auto grants = admit(request, respond);
    if (!grants) return;
    route(std::move(request), webview, std::move(*grants), std::move(respond));
}

std::optional<std::vector<CommandGrant>> Bridge::admit(const CommandRequest& request,
                                                       const InvocationSettler& respond) const {
    // An empty result means that the request was refused and `respond` already settled, so callers
    // just return. An empty list is a success: the command needed no grant.
    if (!parts_.invokeKey.matches(request.invokeKey)) {
        // The expected key guards the bridge: it never leaves the process.
        if (auto line = refusals_.admit("__BRIDGE_INVOKE_KEY__ expected [redacted] but received " +
                                        forDiagnostic(request.invokeKey)))
            diagnostic_(*line);
        respond.drop();  // no reply, and the request is released at once
        return std::nullopt;
    }
    const InvocationOrigin origin = originOf(request.originUrl);
    const bool isPlugin = request.command.starts_with("plugin:");
    std::vector<CommandGrant> grants;
    // A plugin command needs a grant even from a local page, and a page that is not local needs
    // one for every command. The channel fetch is exempt from both, but has passed the key check
    // above.
    if (request.command != kChannelFetchCommand && (isPlugin || !origin.local)) {
        const PermissionTables* tables = parts_.permissions;
        // With no permission tables nothing is granted, so a command that needs a grant is
        // refused.
        auto granted =
            tables ? checkPermission(*tables, request.command, request.windowLabel, request.webviewLabel, origin)
                   : std::nullopt;
        if (!granted) {
            respond.fail(fail("Command " + request.command + " not allowed by ACL"));
            return std::nullopt;
        }
        grants = std::move(*granted);
    }
    return grants;
}

void Bridge::route(CommandRequest request, const std::shared_ptr<platform::Webview>& webview,
                   std::vector<CommandGrant> grants, InvocationSettler respond) {
    if (!request.command.starts_with("plugin:")) {
        respond.fail(fail("Command " + request.command + " not found"));
        return;
    }
    // 7 is the length of "plugin:". The group runs to the first "|" and the command to the second,
    // if there is one: "plugin:a|b|c" gives group "a" and command "b". Without any "|" the command
    // is empty.
    const std::string_view rest = std::string_view(request.command).substr(7);
    const auto bar = rest.find('|');
    // `group` and `command` must be copies: `rest` is a view of `request.command`, which is moved
    // into the invocation below.
    std::string group(rest.substr(0, bar));
    std::string command;
    if (bar != std::string_view::npos) {
        const std::string_view after = rest.substr(bar + 1);
        command = std::string(after.substr(0, after.find('|')));
    }
    const CommandGroup* handler = parts_.groups.find(group);
    if (!handler) {
        respond.fail(fail("plugin " + group + " not found"));
        return;
    }
    // `respond` is copied, not moved, so that it can still report an unknown command after the
    // handler has run.
    Invocation invocation{std::move(request), std::move(group), std::move(command), webview, std::move(grants), respond,
                          &parts_.resources,  &channelData_,    &parts_.runtime};
    // A false result means that the group has no such command. The name is read from `invocation`,
    // because the local `command` has been moved from.
    if (!handler->run(invocation)) respond.fail(fail("Command " + invocation.command + " not found"));
}

}  // namespace solvane
