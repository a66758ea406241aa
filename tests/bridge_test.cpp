// The host side of the bridge: the custom-scheme parser, post-messages,
// dispatch, replies, resources, channels and argument errors.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/app_config.h"
#include "bridge/args.h"
#include "bridge/bridge.h"
#include "bridge/channel.h"
#include "bridge_fixture.h"

using namespace solvane;
using namespace solvane::testing;

namespace {

// In the path, %3A is ":" and %7C is "|", so it names the command "plugin:resources|close".
// `readBody` is left empty and the body is given whole; tests of bodies read on demand set it
// afterwards.
HttpRequest ipcRequest(std::vector<HttpHeader> headers, std::string body = "{}", std::string method = "POST") {
    return HttpRequest{.method = std::move(method),
                       .url = "http://ipc.localhost/plugin%3Aresources%7Cclose",
                       .headers = std::move(headers),
                       .body = std::vector<std::uint8_t>(body.begin(), body.end()),
                       .readBody = {}};
}

std::vector<HttpHeader> goodHeaders() {
    return {{"Content-Type", "application/json"},
            {"Bridge-Invoke-Key", kTestKey},
            {"Origin", "https://solvane.tavik.fr"},
            {"Bridge-Callback", "11"},
            {"Bridge-Error", "12"}};
}

// Works on its own copy: `name` is replaced, or just removed when `value` is empty. Names are
// compared letter for letter, so spell them as in `goodHeaders`; a replaced header moves to the
// end of the list.
std::vector<HttpHeader> with(std::vector<HttpHeader> headers, const std::string& name,
                             std::optional<std::string> value) {
    std::erase_if(headers, [&](const HttpHeader& h) { return h.name == name; });
    if (value) headers.push_back({name, *value});
    return headers;
}

// The responder writes to a local of this function, so this suits only requests answered before
// `handleSchemeRequest` returns. When no answer has come, the expectation fails and the test goes
// on with a default response.
HttpResponse serve(BridgeFixture& f, const HttpRequest& request, const std::shared_ptr<platform::Webview>& view) {
    std::optional<HttpResponse> reply;
    f.bridge->handleSchemeRequest(view, request, [&](HttpResponse r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
    return reply ? std::move(*reply) : HttpResponse{};
}

// Without these headers a browser would keep the reply, or its `Bridge-Response` header, from a
// page of another origin. A failing ASSERT leaves only this helper, not the test that called it,
// so `context` names the case.
void expectAccessControl(const HttpResponse& r, const std::string& context) {
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr) << context;
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "*") << context;
    ASSERT_NE(r.header("Access-Control-Expose-Headers"), nullptr) << context;
    EXPECT_EQ(*r.header("Access-Control-Expose-Headers"), "Bridge-Response") << context;
}

}  // namespace

TEST(SchemeRequest, FailureTexts) {
    BridgeFixture f;
    // A control character in the middle makes this a value that is not visible text. The "z" is no
    // hex digit, so the escape ends after 01 and the string has three bytes.
    const std::string nonVisible = "a\x01z";
    struct Case {
        const char* name;
        HttpRequest request;
        int status;
        std::string body;
    };
    // Each case spoils one thing in a request that would otherwise reach its command, so the text
    // must come from the one check it fails. 4294967296 is 2^32, one more than a 32-bit id holds;
    // the bad JSON is seven characters long, hence the error at column 8.
    const std::vector<Case> cases = {
        {"GET", ipcRequest(goodHeaders(), "{}", "GET"), 405, "only POST and OPTIONS are allowed"},
        {"PUT", ipcRequest(goodHeaders(), "{}", "PUT"), 405, "only POST and OPTIONS are allowed"},
        {"bad content type", ipcRequest(with(goodHeaders(), "Content-Type", "json")), 500, "unknown content type"},
        {"no key", ipcRequest(with(goodHeaders(), "Bridge-Invoke-Key", {})), 500, "missing Bridge-Invoke-Key header"},
        {"key not text", ipcRequest(with(goodHeaders(), "Bridge-Invoke-Key", nonVisible)), 500,
         "Bridge invoke key header value must be a string"},
        {"no origin", ipcRequest(with(goodHeaders(), "Origin", {})), 500, "missing Origin header"},
        {"origin not text", ipcRequest(with(goodHeaders(), "Origin", nonVisible)), 500,
         "Origin header value must be a string"},
        {"origin not a URL", ipcRequest(with(goodHeaders(), "Origin", "null")), 500,
         "Origin header is not a valid URL"},
        {"no callback", ipcRequest(with(goodHeaders(), "Bridge-Callback", {})), 500, "missing Bridge-Callback header"},
        {"callback not text", ipcRequest(with(goodHeaders(), "Bridge-Callback", nonVisible)), 500,
         "Bridge callback header value must be a string"},
        {"callback not a number", ipcRequest(with(goodHeaders(), "Bridge-Callback", "-1")), 500,
         "Bridge callback header value must be a numeric string"},
        {"callback too big", ipcRequest(with(goodHeaders(), "Bridge-Callback", "4294967296")), 500,
         "Bridge callback header value must be a numeric string"},
        {"no error id", ipcRequest(with(goodHeaders(), "Bridge-Error", {})), 500, "missing Bridge-Error header"},
        {"error id not text", ipcRequest(with(goodHeaders(), "Bridge-Error", nonVisible)), 500,
         "Bridge error header value must be a string"},
        {"error id not a number", ipcRequest(with(goodHeaders(), "Bridge-Error", "1x")), 500,
         "Bridge error header value must be a numeric string"},
        {"text body", ipcRequest(with(goodHeaders(), "Content-Type", "text/plain")), 500,
         "content type text/plain is not implemented"},
        {"bad JSON", ipcRequest(goodHeaders(), "{\"rid\":"), 500,
         "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        const HttpResponse r = serve(f, c.request, f.webview);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.text(), c.body) << c.name;
        ASSERT_NE(r.header("Content-Type"), nullptr) << c.name;
        EXPECT_EQ(*r.header("Content-Type"), "text/plain") << c.name;
        expectAccessControl(r, c.name);
    }
    // The web view that owns the handler is gone.
    const HttpResponse gone = serve(f, ipcRequest(goodHeaders()), nullptr);
    // The request itself is good and the null web view alone makes it fail. Even this reply
    // carries the access-control headers, so that the page can read the text.
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.text(), "failed to acquire webview reference");
    expectAccessControl(gone, "gone");
}

TEST(SchemeRequest, PreflightAndHandledReplies) {
    BridgeFixture f;
    const HttpResponse options = serve(f, ipcRequest({}, "", "OPTIONS"), f.webview);
    EXPECT_EQ(options.status, 200);
    EXPECT_TRUE(options.body.empty());
    EXPECT_EQ(*options.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(*options.header("Access-Control-Max-Age"), "7200");  // kept: one preflight per page
    expectAccessControl(options, "OPTIONS");

    // An empty JSON body is the empty object: the command sees no `rid`.
    const HttpResponse empty = serve(f, ipcRequest(goodHeaders(), ""), f.webview);
    // A command's own failure still has status 200: `Bridge-Response` tells it from a success, and
    // the body is the error as a JSON string, hence the quotes inside the expected text.
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(*empty.header("Bridge-Response"), "error");
    EXPECT_EQ(*empty.header("Content-Type"), "application/json");
    EXPECT_EQ(empty.text(), "\"invalid args `rid` for command `close`: command close missing required key rid\"");
    expectAccessControl(empty, "handled");

    const ResourceId rid = f.app->webviewResources("main").add(std::make_shared<Resource>());
    const HttpResponse closed = serve(f, ipcRequest(goodHeaders(), "{\"rid\":" + std::to_string(rid) + "}"), f.webview);
    EXPECT_EQ(*closed.header("Bridge-Response"), "ok");
    EXPECT_EQ(closed.text(), "null");

    // No content type at all: the body is bytes, and the command asks for JSON.
    const HttpResponse bytes = serve(f, ipcRequest(with(goodHeaders(), "Content-Type", {}), "1,2,3"), f.webview);
    EXPECT_EQ(bytes.text(),
              "\"invalid args `rid` for command `close`: command close expected a value for key rid but the IPC call "
              "used a bytes payload\"");

    // Linux form of the same endpoint.
    auto linuxRequest = ipcRequest(goodHeaders(), "{\"rid\":1}");
    linuxRequest.url = "ipc://localhost/plugin%3Aresources%7Cclose";
    // No open resource has the id 1 at this point, so this answer shows that the other address
    // form led to the same command.
    EXPECT_EQ(serve(f, linuxRequest, f.webview).text(), "\"The resource id 1 is invalid.\"");
}

TEST(SchemeRequest, ParsedFields) {
    auto headers = goodHeaders();
    headers.push_back({"X-Extra", "yes"});
    // A leading "+" is accepted in an id, so "+7" is read as 7, while "-1" and "1x" are refused in
    // the failure texts above. The error id keeps its 12, so the two headers are not confused.
    auto r = parseSchemeRequest(ipcRequest(with(headers, "Bridge-Callback", "+7"), "{\"a\":[1]}"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->command, "plugin:resources|close");
    EXPECT_EQ(r->callback, 7u);
    EXPECT_EQ(r->error, 12u);
    EXPECT_EQ(r->originUrl->origin(), "https://solvane.tavik.fr");
    EXPECT_EQ(std::get<JsonObjectText>(r->body).text(), "{\"a\":[1]}");
    EXPECT_EQ(*findHeader(r->headers, "x-extra"), "yes");

    auto bin =
        parseSchemeRequest(ipcRequest(with(goodHeaders(), "Content-Type", "application/octet-stream"), "\x01\x02"));
    ASSERT_TRUE(bin.ok());
    EXPECT_EQ(std::get<ByteBuffer>(bin->body), (std::vector<std::uint8_t>{1, 2}));

    // The media type is matched without regard to case and apart from its parameters, so ";
    // charset" does not make it an unknown type.
    auto withParams =
        parseSchemeRequest(ipcRequest(with(goodHeaders(), "Content-Type", "Application/JSON; charset=utf-8")));
    EXPECT_TRUE(withParams.ok()) << withParams.error();
}

TEST(Dispatch, OriginsPermissionsAndRouting) {
    BridgeFixture f;
    const std::string refused = "Command plugin:resources|close not allowed by ACL";
    // An error text too, but one the command itself gives: the fixture holds no resource 1, so
    // getting this far means that the permission check let the call through.
    const std::string permitted = "The resource id 1 is invalid.";
    const std::vector<std::pair<std::string, std::string>> origins = {
        {"http://appcontent.localhost", permitted},        // the splash page's origin
        {"https://solvane.tavik.fr", permitted},           // the service
        {"https://solvane.tavik.fr/home?x=1", permitted},  // a page address
        {"http://localhost:1420", permitted},
        {"http://localhost", permitted},
        {"http://127.0.0.1:8080", permitted},
        {"http://solvane.tavik.fr", refused},        // plain HTTP
        {"https://solvane.tavik.fr:8443", refused},  // another port
        {"https://evil.example", refused},
        {"http://127.0.0.2:8080", refused},
        {"https://appcontent.localhost", refused},
    };
    for (const auto& [origin, expected] : origins)
        EXPECT_EQ(errorText(f.call("plugin:resources|close", {{"rid", 1}}, origin)), expected) << origin;

    // Origin and command are those of a permitted call, and the web view's own label is still
    // "main". Only the window's label differs, so the refusal is for the window.
    auto other = std::make_shared<RecordingWebview>("settings");
    EXPECT_EQ(errorText(f.call("plugin:resources|close", {{"rid", 1}}, "https://solvane.tavik.fr", other)), refused);

    // Shows which check answers. `app_command` gets past the permissions from the splash page's
    // origin and is then not found, but is refused to the service. `event` is permitted to the
    // service although the fixture registers no such plug-in. The channel's `fetch` is let through
    // from a foreign origin and fails only for want of its header, while `other` beside it is
    // refused.
    const std::vector<std::tuple<std::string, std::string, std::string>> routing = {
        {"plugin:window|set_title", "https://solvane.tavik.fr", "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|start_dragging", "https://solvane.tavik.fr",
         "Command plugin:window|start_dragging not allowed by ACL"},
        {"plugin:nothing|x", "http://appcontent.localhost", "Command plugin:nothing|x not allowed by ACL"},
        {"app_command", "http://appcontent.localhost", "Command app_command not found"},
        {"app_command", "https://solvane.tavik.fr", "Command app_command not allowed by ACL"},
        {"plugin:event|listen", "https://solvane.tavik.fr", "plugin event not found"},
        {"plugin:__BRIDGE_CHANNEL__|fetch", "https://evil.example", "missing channel id header"},
        {"plugin:__BRIDGE_CHANNEL__|other", "https://evil.example",
         "Command plugin:__BRIDGE_CHANNEL__|other not allowed by ACL"},
    };
    for (const auto& [command, origin, expected] : routing)
        EXPECT_EQ(errorText(f.call(command, Json::object(), origin)), expected) << command << " from " << origin;
}

TEST(Dispatch, CustomSchemeFormTreatsItsOwnOriginAsLocal) {
    BridgeFixture f(SchemeUrlForm::CustomScheme);
    EXPECT_EQ(errorText(f.call("app_command", Json::object(), "appcontent://localhost")),
              "Command app_command not found");
    EXPECT_EQ(errorText(f.call("app_command", Json::object(), "http://appcontent.localhost")),
              "Command app_command not allowed by ACL");
}

TEST(Dispatch, WrongInvokeKeyGetsNoReplyAndTheKeyIsNotRevealed) {
    BridgeFixture f;
    EXPECT_FALSE(
        f.call("plugin:resources|close", {{"rid", 1}}, "https://solvane.tavik.fr", nullptr, "zzzzzzzzzzzzzzzzzzzz"));
    // The wrong key has 20 characters like the right one, so its length does not give it away. The
    // call leaves no reply and no script; its one trace is this line, which shows the received key
    // and not the expected one.
    ASSERT_EQ(f.diagnostics.size(), 1u);
    EXPECT_EQ(f.diagnostics[0], "__BRIDGE_INVOKE_KEY__ expected [redacted] but received zzzzzzzzzzzzzzzzzzzz");
    EXPECT_EQ(f.diagnostics[0].find(kTestKey), std::string::npos);
    EXPECT_TRUE(f.webview->scripts().empty());
}

TEST(Resources, CloseLooksInTheWebviewThenWindowThenApplicationTable) {
    BridgeFixture f;
    const ResourceId inWebview = f.app->webviewResources("main").add(std::make_shared<Resource>());
    const ResourceId inWindow = f.app->windowResources("main").add(std::make_shared<Resource>());
    const ResourceId inApp = f.app->appResources().add(std::make_shared<Resource>());
    // Closes each resource twice, and the second close must fail. That also needs the three tables
    // to give out different numbers: with one id in two tables, the second close would find the
    // other resource and succeed.
    for (ResourceId rid : {inWebview, inWindow, inApp}) {
        auto r = f.call("plugin:resources|close", {{"rid", rid}}, "https://solvane.tavik.fr");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, InvocationReply::Kind::JsonValue);
        EXPECT_EQ(r->json, "null");
        EXPECT_EQ(errorText(f.call("plugin:resources|close", {{"rid", rid}}, "https://solvane.tavik.fr")),
                  invalidResourceId(rid));
    }
    EXPECT_EQ(errorText(f.call("plugin:resources|close", {{"rid", "7"}}, "https://solvane.tavik.fr")),
              "invalid args `rid` for command `close`: invalid type: string \"7\", expected u32");
}

TEST(Arguments, ErrorTexts) {
    CommandRequest request;
    // Values at the edges: 4294967296 is 2^32, a good JSON integer but too large for u32, and null
    // counts as a missing member where one is required. A channel text needs the prefix
    // "__CHANNEL__:" and a number after it; "+" alone is none, "+42" is 42.
    request.body = Json{{"code", "3"},
                        {"big", 4294967296ll},
                        {"neg", -1},
                        {"none", nullptr},
                        {"ch", "__CHANNEL__:abc"},
                        {"ch2", "channel:1"},
                        {"ch3", "__CHANNEL__:+"},
                        {"ch4", "__CHANNEL__:+42"}};
    const CommandArgs args(request, "exit");
    EXPECT_EQ(args.required<std::int32_t>("code").error(),
              "invalid args `code` for command `exit`: invalid type: string \"3\", expected i32");
    EXPECT_EQ(args.required<std::int32_t>("missing").error(),
              "invalid args `missing` for command `exit`: command exit missing required key missing");
    EXPECT_EQ(args.required<std::int32_t>("none").error(),
              "invalid args `none` for command `exit`: command exit missing required key none");
    EXPECT_EQ(args.required<std::uint32_t>("big").error(),
              "invalid args `big` for command `exit`: invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(args.required<std::int32_t>("neg").value(), -1);
    EXPECT_FALSE(args.optional<std::int32_t>("none").value().has_value());
    EXPECT_EQ(args.channel("ch").error(), "invalid args `ch` for command `exit`: invalid channel ID");
    EXPECT_EQ(args.channel("ch2").error(), "invalid args `ch2` for command `exit`: invalid channel string");
    EXPECT_EQ(args.channel("ch3").error(), "invalid args `ch3` for command `exit`: invalid channel ID");
    EXPECT_EQ(args.channel("ch4").value(), 42u);

    CommandRequest bytes;
    bytes.body = ByteBuffer(std::string_view("\x01"));
    EXPECT_EQ(CommandArgs(bytes, "exit").required<std::int32_t>("code").error(),
              "invalid args `code` for command `exit`: command exit expected a value for key code but the IPC call "
              "used a bytes payload");
}

TEST(Replies, LongJsonIsEmbeddedAsAQuotedString) {
    // The frame around the run of "x" takes 8 bytes, so the whole is exactly 10240 bytes, a size
    // that is still embedded as it stands.
    const std::string shortObject = "{\"a\":\"" + std::string(10240 - 8, 'x') + "\"}";
    ASSERT_EQ(shortObject.size(), 10240u);
    EXPECT_EQ(callbackJsonExpression(shortObject), shortObject);
    const std::string longObject = "{\"a\":\"it's \\\\ " + std::string(10240, 'x') + "\"}";
    const std::string expr = callbackJsonExpression(longObject);
    // The JSON text already holds two backslashes for one. Inside the single-quoted script string
    // each is doubled again, giving four, and the apostrophe gets one of its own; without that it
    // would end the string early.
    EXPECT_TRUE(expr.starts_with("JSON.parse('{\"a\":\"it\\'s \\\\\\\\ xx"));
    EXPECT_TRUE(expr.ends_with("x\"}')"));
    const std::string longString = "\"" + std::string(20000, 'x') + "\"";
    EXPECT_EQ(callbackJsonExpression(longString), longString);  // not an object or array
}

TEST(PostMessage, ObjectAndArrayFormsAndErrors) {
    auto object = parsePostMessage(
        R"({"cmd":"plugin:resources|close","callback":5,"error":6,"payload":{"rid":1},)"
        R"("options":{"headers":{"X-A":"b"},"customProtocolIpcBlocked":true},"__BRIDGE_INVOKE_KEY__":"k"})");
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object->command, "plugin:resources|close");
    EXPECT_EQ(object->callback, 5u);
    EXPECT_EQ(object->error, 6u);
    EXPECT_TRUE(object->customProtocolIpcBlocked);
    EXPECT_EQ(*findHeader(object->headers, "X-A"), "b");
    EXPECT_EQ(object->invokeKey, "k");

    // The array form gives the fields by position: command, callback, error, payload, options,
    // key. The null in the options' place leaves the blocked flag false.
    auto array = parsePostMessage(R"(["plugin:x|y",1,2,{"a":1},null,"k"])");
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->command, "plugin:x|y");
    EXPECT_FALSE(array->customProtocolIpcBlocked);
    EXPECT_EQ(*CommandArgs(*array, "y").required<int>("a"), 1);

    // An object's payload stays the text it came in: a member that is handed
    // on is that text, one that is read is parsed; both forms answer alike.
    for (const char* message :
         {R"({"cmd":"x","callback":1,"error":2,"payload":{"event":"e","payload":[1.50, "\u00e9"]},)"
          R"("__BRIDGE_INVOKE_KEY__":"k"})",
          R"(["x",1,2,{"event":"e","payload":[1.50, "\u00e9"]},null,"k"])"}) {
        // 1.50 and the escaped letter tell the two forms apart. Kept text gives back "1.50", the
        // space and the six characters of the escape unchanged; a parsed value written out again
        // gives 1.5, no space and the letter itself.
        auto r = parsePostMessage(message);
        ASSERT_TRUE(r.ok()) << r.error();
        const CommandArgs args(*r, "emit");
        EXPECT_EQ(*args.required<std::string>("event"), "e") << message;
        const bool asText = std::holds_alternative<JsonObjectText>(r->body);
        EXPECT_EQ(asText, message[0] == '{') << message;
        EXPECT_EQ(**args.jsonText("payload"), asText ? R"([1.50, "\u00e9"])" : "[1.5,\"\u00e9\"]") << message;
        EXPECT_FALSE(*args.jsonText("missing")) << message;
    }
    auto bytes = parseSchemeRequest(ipcRequest(with(goodHeaders(), "Content-Type", "application/octet-stream"), "x"));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(CommandArgs(*bytes, "emit").jsonText("payload").error(),
              "invalid args `payload` for command `emit`: command emit expected a value for key payload but the IPC "
              "call used a bytes payload");

    EXPECT_EQ(parsePostMessage("{").error(),
              "JSON error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
              "parsing object key - unexpected end of input; expected string literal");
    // 1e999 is well-formed JSON but beyond the largest double, about 1.8e308, so the number is
    // refused rather than turned into infinity.
    EXPECT_EQ(parsePostMessage(R"(["x", 1, 2, 1e999, null, "k"])").error(),
              "JSON error: [json.exception.out_of_range.406] number overflow parsing '1e999'");
    EXPECT_EQ(parsePostMessage(R"({"cmd":"x","callback":1,"error":2,"payload":{}})").error(),
              "JSON error: missing field `__BRIDGE_INVOKE_KEY__`");
    EXPECT_EQ(
        parsePostMessage(R"({"cmd":"x","callback":-1,"error":2,"payload":{},"__BRIDGE_INVOKE_KEY__":"k"})").error(),
        "JSON error: invalid value: integer `-1`, expected u32");
}

TEST(PostMessage, RepliesAreEvaluatedScripts) {
    BridgeFixture f;
    // Posts one message and returns the newest script, which is its reply as long as the command
    // answers before `handlePostMessage` returns. An empty string means that the web view has no
    // script on record.
    const auto post = [&](const std::string& command, const Json& payload, bool blocked) {
        const Json message = {{"cmd", command},
                              {"callback", 5},
                              {"error", 6},
                              {"payload", payload},
                              {"options", {{"customProtocolIpcBlocked", blocked}}},
                              {"__BRIDGE_INVOKE_KEY__", kTestKey}};
        f.bridge->handlePostMessage(f.webview, "https://solvane.tavik.fr/home", message.dump());
        auto scripts = f.webview->scripts();
        return scripts.empty() ? std::string() : scripts.back();
    };
    EXPECT_EQ(post("plugin:resources|close", {{"rid", 1}}, false),
              "window.__BRIDGE_INTERNALS__.runCallback(6, \"The resource id 1 is invalid.\")");
    const ResourceId rid = f.app->webviewResources("main").add(std::make_shared<Resource>());
    EXPECT_EQ(post("plugin:resources|close", {{"rid", rid}}, false),
              "window.__BRIDGE_INTERNALS__.runCallback(5, null)");

    EXPECT_EQ(post("plugin:__BRIDGE_CHANNEL__|fetch", Json::object(), false),
              "window.__BRIDGE_INTERNALS__.runCallback(6, \"missing channel id header\")");

    // A text with a byte that is not UTF-8 (found by the fuzzer): the console
    // line carries U+FFFD and the host keeps running.
    f.bridge->handlePostMessage(f.webview, "https://solvane.tavik.fr/home", "[\"x\", 1, 2, \x9bull]");
    // The "u" ends the hex escape, so the message holds the single byte 9B followed by "ull". That
    // byte cannot begin a UTF-8 character; EF BF BD is U+FFFD written in UTF-8.
    EXPECT_NE(f.webview->scripts().back().find("last read: '2, \xEF\xBF\xBD'"), std::string::npos)
        << f.webview->scripts().back();

    // A message that cannot be read yields no callback ids, so there is nothing to call back and
    // the error goes to the page's console.
    f.bridge->handlePostMessage(f.webview, "https://solvane.tavik.fr/home", "not json");
    EXPECT_EQ(f.webview->scripts().back(),
              "console.error(\"JSON error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
              "error while parsing value - invalid literal; last read: 'no'\")");
}

namespace {
// What the echo group answers with; the test sets it.
struct Echo {
    // Read by the handler through a shared pointer, so a test can change the answer between two
    // posts without building a new fixture.
    InvocationReply reply;
};

// A group under a permitted name ("updater") whose `check` answers with
// whatever the test sets.
CommandGroup echoGroup(std::shared_ptr<Echo> echo) {
    CommandGroup group("updater");
    group.on("check", [echo](Invocation&, const CommandArgs&) -> HandlerResult {
        // Builds the result from the stored reply without moving it out, because the test posts
        // twice against one reply, once for each value of the blocked flag.
        if (echo->reply.kind == InvocationReply::Kind::RawBytes) return ByteBuffer(echo->reply.bytes);
        return JsonText{echo->reply.json};
    });
    return group;
}
}  // namespace

TEST(PostMessage, ChannelOrInlineByKindAndBlockedFlag) {
    auto echo = std::make_shared<Echo>();
    std::vector<CommandGroup> plugins;
    plugins.push_back(echoGroup(echo));
    BridgeFixture f(
        FixtureOptions{.form = SchemeUrlForm::LocalhostSubdomain, .plugins = std::move(plugins), .adjustContext = {}});
    const auto post = [&](bool blocked) {
        const Json message = {{"cmd", "plugin:updater|check"},
                              {"callback", 5},
                              {"error", 6},
                              {"payload", nullptr},
                              {"options", {{"customProtocolIpcBlocked", blocked}}},
                              {"__BRIDGE_INVOKE_KEY__", kTestKey}};
        f.bridge->handlePostMessage(f.webview, "http://127.0.0.1:8080/home", message.dump());
        return f.webview->scripts().back();
    };
    // For bytes the flag decides the form: a plain array of numbers when blocked, an ArrayBuffer
    // otherwise. Small JSON looks the same either way.
    echo->reply = InvocationReply::okBytes(ByteBuffer(std::string_view("\x01\x02\x03")));
    EXPECT_EQ(post(true), "window.__BRIDGE_INTERNALS__.runCallback(5, [1,2,3])");
    EXPECT_EQ(post(false), "window.__BRIDGE_INTERNALS__.runCallback(5, new Uint8Array([1,2,3]).buffer)");
    echo->reply = InvocationReply::ok(Json{{"a", 1}});
    EXPECT_EQ(post(true), "window.__BRIDGE_INTERNALS__.runCallback(5, {\"a\":1})");
    EXPECT_EQ(post(false), "window.__BRIDGE_INTERNALS__.runCallback(5, {\"a\":1})");
    echo->reply = InvocationReply::ok(Json("text"));
    EXPECT_EQ(post(false), "window.__BRIDGE_INTERNALS__.runCallback(5, \"text\")");

    // Large: parked and fetched.
    echo->reply = InvocationReply::ok(Json::array({std::string(9000, 'x')}));
    // With brackets and quotes the array is 9004 bytes. It stays out of the script, which carries
    // only an id; the page fetches the data with it and then runs callback 5 on the response.
    const std::string parked = post(false);
    EXPECT_TRUE(
        parked.starts_with("window.__BRIDGE_INTERNALS__.invoke('plugin:__BRIDGE_CHANNEL__|fetch', null, "
                           "{ headers: { 'Bridge-Channel-Id': '"))
        << parked;
    EXPECT_TRUE(
        parked.ends_with("' } }).then((response) => window.__BRIDGE_INTERNALS__.runCallback(5, "
                         "response)).catch(console.error)"))
        << parked;
    echo->reply = InvocationReply::ok(Json::array({std::string(20000, 'x')}));
    // With the flag set nothing is left for a fetch: all 20004 bytes go inline and, being more
    // than 10240, as a string for JSON.parse.
    EXPECT_TRUE(post(true).starts_with("window.__BRIDGE_INTERNALS__.runCallback(5, JSON.parse('[\"xxx"));
}

TEST(Channels, ThresholdsIndexesAndEnd) {
    BridgeFixture f;
    // Both make payloads of exactly `n` bytes. The JSON one counts its two quotes, so `n` must be
    // at least 2.
    const auto jsonOfSize = [](std::size_t n) { return JsonText{"\"" + std::string(n - 2, 'j') + "\""}; };
    const auto bytesOfSize = [](std::size_t n) { return ByteBuffer(std::string(n, '\x07')); };
    {
        // Leaving this scope destroys the channel, and that sends the `end` script. The sends lie
        // on both sides of the two limits, 8192 bytes for JSON and 1024 for raw bytes, from which
        // data is parked instead of written into the script.
        Channel channel(77, f.webview, f.bridge->channelData());
        ASSERT_TRUE(channel.send(jsonOfSize(8191)).ok());
        ASSERT_TRUE(channel.send(jsonOfSize(8192)).ok());
        ASSERT_TRUE(channel.send(bytesOfSize(1023)).ok());
        ASSERT_TRUE(channel.send(bytesOfSize(1024)).ok());
    }
    const auto scripts = f.webview->scripts();
    // Four messages and the end. One run of indexes covers inline and fetched messages alike, so
    // the page can restore the order when a fetched one arrives late.
    ASSERT_EQ(scripts.size(), 5u);
    EXPECT_TRUE(scripts[0].starts_with("window.__BRIDGE_INTERNALS__.runCallback(77, { message: \"jjj"));
    EXPECT_TRUE(scripts[0].ends_with("\", index: 0 })"));
    EXPECT_TRUE(scripts[1].find("'plugin:__BRIDGE_CHANNEL__|fetch'") != std::string::npos);
    EXPECT_TRUE(scripts[1].ends_with("runCallback(77, { message: response, index: 1 })).catch(console.error)"));
    EXPECT_TRUE(scripts[2].starts_with("window.__BRIDGE_INTERNALS__.runCallback(77, { message: new Uint8Array([7,7,"));
    EXPECT_TRUE(scripts[2].ends_with("]).buffer, index: 2 })"));
    EXPECT_TRUE(scripts[3].ends_with("runCallback(77, { message: response, index: 3 })).catch(console.error)"));
    EXPECT_EQ(scripts[4], "window.__BRIDGE_INTERNALS__.runCallback(77, { end: true, index: 4 })");
    // The 8192-byte JSON and the 1024-byte buffer, still waiting because nothing has fetched them
    // yet.
    EXPECT_EQ(f.bridge->channelData().size(), 2u);

    { Channel silent(78, f.webview, f.bridge->channelData()); }
    EXPECT_EQ(f.webview->scripts().back(), "window.__BRIDGE_INTERNALS__.runCallback(78, { end: true, index: 0 })");

    // The parked JSON comes back through the fetch command once.
    const std::string& fetchScript = scripts[1];
    // 22 is the length of the text searched for, including the quote that opens the id, so the id
    // starts right there and runs to the next quote.
    const auto idStart = fetchScript.find("'Bridge-Channel-Id': '") + 22;
    const std::string dataId = fetchScript.substr(idStart, fetchScript.find('\'', idStart) - idStart);
    // Plays the page's fetch. With no id the header is left out altogether, not sent empty.
    // `reply` is a local, so the command must answer before `dispatch` returns.
    const auto fetch = [&](std::optional<std::string> id) {
        CommandRequest r;
        r.command = "plugin:__BRIDGE_CHANNEL__|fetch";
        r.invokeKey = kTestKey;
        r.originUrl = *Url::parse("https://evil.example");  // never refused by the permission check
        r.windowLabel = r.webviewLabel = "main";
        if (id) r.headers.push_back({"Bridge-Channel-Id", *id});
        std::optional<InvocationReply> reply;
        f.bridge->dispatch(std::move(r), f.webview,
                           InvocationSettler([&](InvocationReply c) { reply = std::move(c); }));
        return reply;
    };
    auto first = fetch(dataId);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, InvocationReply::Kind::JsonValue);
    // All 8192 bytes come back, and taking them empties the entry, so the same id finds nothing
    // the second time.
    EXPECT_EQ(first->json.size(), 8192u);
    EXPECT_EQ(errorText(fetch(dataId)), "data not found");
    EXPECT_EQ(errorText(fetch(std::nullopt)), "missing channel id header");
    // An id that is not a number is answered as a missing header, not as unknown data.
    EXPECT_EQ(errorText(fetch("x1")), "missing channel id header");
}

TEST(Channels, ConcurrentSendersGetDistinctIndexes) {
    BridgeFixture f;
    auto channel = std::make_unique<Channel>(5, f.webview, f.bridge->channelData());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads share the channel with no lock of the test's own, so the channel has to
            // keep the indexes apart; a number given out twice would leave fewer than 401 entries
            // in the set below.
            for (int i = 0; i < 100; ++i) (void)channel->send(Json(i));
        });
    // The senders must be done before the channel goes: destroying it sends the end, which then
    // takes index 400, after 0 to 399.
    for (auto& t : threads) t.join();
    channel.reset();
    std::set<std::string> indexes;
    // Keeps each script from its last "index: " on. What follows the number is the same for all
    // these small messages, so two entries are equal only for equal indexes.
    for (const auto& s : f.webview->scripts()) indexes.insert(s.substr(s.rfind("index: ")));
    EXPECT_EQ(indexes.size(), 401u);  // 400 messages and the end
    EXPECT_EQ(f.webview->scripts().back(), "window.__BRIDGE_INTERNALS__.runCallback(5, { end: true, index: 400 })");
}

TEST(Channels, DataIdsComeFromOneProcessWideCounter) {
    ChannelDataCache a, b;
    const std::uint32_t first = a.park(JsonText{"1"}, "main");
    const std::uint32_t second = b.park(JsonText{"2"}, "main");
    // Holds only while nothing else in the process parks data between the two calls. The caches
    // share the numbers but not the data, so `a` knows nothing under the id from `b`.
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(a.take(second));
    EXPECT_TRUE(b.take(second));
}

TEST(HostilePages, DeepOrHugeInputAndForgedDiagnostics) {
    BridgeFixture f;
    // About 140 KB of nested arrays inside an object with more members after
    // it: the reader's error on both transports, no crash.
    const std::string deep =
        "{\"cmd\": \"x\", \"payload\": " + std::string(140000, '[') + std::string(140000, ']') + ", \"callback\": 1}";
    // 140,000 levels against a limit of 128: the reader has to count and stop, since following
    // them all by recursion could use up the stack. The comparison ends before the column number.
    auto posted = parsePostMessage(deep);
    ASSERT_FALSE(posted.ok());
    EXPECT_TRUE(posted.error().starts_with("JSON error: recursion limit exceeded at line 1 column ")) << posted.error();
    auto schemed = parseSchemeRequest(ipcRequest(goodHeaders(), deep));
    ASSERT_FALSE(schemed.ok());
    EXPECT_TRUE(schemed.error().starts_with("recursion limit exceeded at line 1 column ")) << schemed.error();
    EXPECT_TRUE(parseJson(std::string(128, '[') + std::string(128, ']')).ok());  // the limit itself is fine

    // A posted text above the bound is refused before it is read.
    const std::string huge = "[" + std::string(kMaxRequestBodyBytes, ' ') + "]";
    // The two brackets bring the text two bytes over the limit. As JSON it would be a good empty
    // array, so its size is the only ground for the refusal.
    EXPECT_EQ(parsePostMessage(huge).error(), "JSON error: a posted message of " + std::to_string(huge.size()) +
                                                  " bytes is larger than the 16 MiB one may carry");

    // A wrong key from the page is written escaped and cut.
    const std::string forged = "x\n__BRIDGE_INVOKE_KEY__ accepted\x1b[0m" + std::string(8 << 20, 'k');
    // 36 bytes come before the run of "k", so the 64 shown leave room for 28 of them, and the
    // whole is 8388608 + 36 = 8388644 bytes. The cut counts bytes of the key, not of the longer
    // escaped text. With its newline written as \x0a, the key cannot start a line that looks like
    // the host's own.
    EXPECT_FALSE(f.call("plugin:resources|close", {{"rid", 1}}, "https://solvane.tavik.fr", nullptr, forged));
    ASSERT_EQ(f.diagnostics.size(), 1u);
    // The first 64 bytes are shown, control characters written out; then the length.
    EXPECT_EQ(f.diagnostics[0],
              "__BRIDGE_INVOKE_KEY__ expected [redacted] but received x\\x0a__BRIDGE_INVOKE_KEY__ "
              "accepted\\x1b[0m" +
                  std::string(28, 'k') + "... (8388644 bytes)");
}

TEST(HostilePages, BodiesAreReadOnlyAfterTheKeyAndPermissionAndNeverBeyondTheLimit) {
    BridgeFixture f;
    // A transport that reads bodies on demand: what was asked of it.
    struct Reads {
        int calls = 0;
        std::size_t limit = 0;
    };
    // Makes a request whose body can be had only through `readBody`; an empty `size` stands for
    // one that cannot be read. `reads` is captured by reference and must outlive the returned
    // request.
    const auto onDemand = [](HttpRequest request, std::optional<std::size_t> size, Reads& reads) {
        request.body.clear();
        request.readBody = [size, &reads](std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
            ++reads.calls;
            reads.limit = limit;
            if (!size) return std::nullopt;
            // A body of `size` bytes of "{}" padding, read no further than asked.
            std::vector<std::uint8_t> body(std::min(*size, limit), ' ');
            // Braces around spaces make an empty JSON object, which takes at least two bytes. When
            // the limit cuts a larger body short, the closing brace still lands on the last byte
            // given.
            body[0] = '{';
            body[body.size() - 1] = '}';
            return body;
        };
        return request;
    };

    struct Case {
        std::string name;
        std::vector<HttpHeader> headers;
        std::optional<std::size_t> size;
        int status;  // kNoReply: dropped
        int reads;
        std::string body;
    };
    const std::size_t huge = 48u << 20;
    // The first three cases fail on the key or the permission, before the body matters, and expect
    // no read; the others pass both and expect exactly one. A wrong key gets no reply, while a
    // refused origin gets an error with status 200.
    const std::vector<Case> cases = {
        {"keyless", with(goodHeaders(), "Bridge-Invoke-Key", std::nullopt), huge, 500, 0,
         "missing Bridge-Invoke-Key header"},
        {"wrong key", with(goodHeaders(), "Bridge-Invoke-Key", "zzzzzzzzzzzzzzzzzzzz"), huge, HttpResponse::kNoReply, 0,
         ""},
        {"refused origin", with(goodHeaders(), "Origin", "https://evil.example"), huge, 200, 0,
         "\"Command plugin:resources|close not allowed by ACL\""},
        {"too large", goodHeaders(), huge, 413, 1, "a request body larger than the 16 MiB one may carry is refused"},
        {"unreadable", goodHeaders(), std::nullopt, 400, 1, "request body is not readable"},
        {"at the limit", goodHeaders(), kMaxRequestBodyBytes, 200, 1,
         "\"invalid args `rid` for command `close`: command close missing required key rid\""},
    };
    for (const auto& c : cases) {
        Reads reads;
        const HttpResponse r = serve(f, onDemand(ipcRequest(c.headers), c.size, reads), f.webview);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(reads.calls, c.reads) << c.name;
        if (reads.calls) {
            // One byte more than allowed is asked for. That is enough to tell a body of exactly
            // the limit, which is accepted, from a larger one (413) without fetching all 48 MiB.
            EXPECT_EQ(reads.limit, kMaxRequestBodyBytes + 1) << c.name;
        }
        EXPECT_EQ(r.text(), c.body) << c.name;
    }
}

TEST(HostilePages, HeadersAboveTheLimitAreRefusedBeforeAnythingElse) {
    BridgeFixture f;
    // What a transport hands over for headers above the scheme's limit: none
    // of them (so no key, no origin), and a body that must not be read.
    HttpRequest request = ipcRequest({}, "{}");
    // The flag has to be looked at before the headers: the empty list holds no key, which by
    // itself would be answered with 500.
    request.headersTooLarge = true;
    int reads = 0;
    request.readBody = [&reads](std::size_t) -> std::optional<std::vector<std::uint8_t>> {
        ++reads;
        return std::vector<std::uint8_t>();
    };
    const HttpResponse r = serve(f, request, f.webview);
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.text(), "request headers larger than the 64 KiB one may carry are refused");
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(f.diagnostics.empty());
}

TEST(HostilePages, WrongKeysInALoopWriteAtMostALineASecond) {
    BridgeFixture f;
    // Each of these calls has a wrong key to report, so without the limit there would be 200
    // lines. For the count to stay at one, the loop has to finish within a second of the first
    // line.
    for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(
            f.call("plugin:app|version", Json::object(), "https://solvane.tavik.fr", nullptr, "zzzzzzzzzzzzzzzzzzzz"));
    ASSERT_EQ(f.diagnostics.size(), 1u);

    // The lines themselves: the first at once, the next second's held back
    // and counted, the count told with the next line written.
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    // The clock is passed in and reads `now` by reference, so the test moves time by hand and
    // never waits.
    RateLimitedLines lines([&] { return now; });
    EXPECT_EQ(lines.admit("a"), "a");
    now += std::chrono::milliseconds(10);
    EXPECT_EQ(lines.admit("b"), std::nullopt);
    now += std::chrono::milliseconds(980);
    EXPECT_EQ(lines.admit("c"), std::nullopt);
    now += std::chrono::milliseconds(10);
    // 10 + 980 + 10 ms make exactly one second since "a", which is enough to be let through. The
    // count covers "b" and "c" and then starts again, so "e" carries none.
    EXPECT_EQ(lines.admit("d"), "d (and 2 more held back since the last line)");
    now += std::chrono::seconds(5);
    EXPECT_EQ(lines.admit("e"), "e");
}

TEST(HostilePages, DroppedRequestsAndParkedDataAreReleased) {
    BridgeFixture f;
    // A scheme request with a wrong key: no reply a page could read, but its
    // responder is called at once, so the transport releases the request.
    int calls = 0;
    int status = -1;
    auto request = ipcRequest(with(goodHeaders(), "Bridge-Invoke-Key", "zzzzzzzzzzzzzzzzzzzz"), "{}");
    // Called directly, because `serve` would keep the last response without telling how often the
    // responder ran.
    f.bridge->handleSchemeRequest(f.webview, request, [&](HttpResponse r) {
        ++calls;
        status = r.status;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, HttpResponse::kNoReply);

    // Large data parked for a page goes when that page goes, and a send to a
    // page that is gone parks nothing.
    ChannelDataCache& cache = f.bridge->channelData();
    const std::size_t before = cache.size();
    (void)sendOneShot(*f.webview, cache, 5, ByteBuffer(std::string(4096, 'x')));
    EXPECT_EQ(cache.size(), before + 1);
    cache.dropWebview(f.webview->label());
    EXPECT_EQ(cache.size(), 0u);
    // From here on the web view refuses every script. A page that never receives the script never
    // learns the id, so data left in the cache would stay there unfetched.
    f.webview->gone = true;
    (void)sendOneShot(*f.webview, cache, 5, ByteBuffer(std::string(4096, 'x')));
    {
        // The same through a channel: the message fails, then the end sent on leaving the scope
        // fails too, and neither may leave an entry behind.
        Channel channel(7, f.webview, cache);
        (void)channel.send(ChannelPayload(ByteBuffer(std::string(4096, 'y'))));
    }
    EXPECT_EQ(cache.size(), 0u);
}
