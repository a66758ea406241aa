// The references of the benchmarks that compare the client with the engine
// alone: a bare web view program, one window, one custom scheme that answers
// from memory and one script-message handler, with nothing of ours in
// between.
//
//   bare_webview <page.html>
//     (bench/local_content_bench.py) serves the same 64 MiB as the
//     end-to-end client's large entry at bare://localhost/large.bin and the
//     page at bare://localhost/; the page reports by setting its title to a
//     JSON text, which is printed, and the program ends.
//
//   bare_webview --driven
//     (bench/bridge_bench.py) loads a blank page at bare://localhost/, prints
//     "ready", then reads one JSON string per line on standard input: the
//     body of an async function, which it runs in the page and whose result
//     it prints as one JSON line. The page has what a bridge call needs at
//     its barest:
//       - the script-message handler "bare": a posted number is answered at
//         once by evaluating `window.__bare.resolve(<number>, "1.0.23")`,
//         the shape and value of the client's reply to plugin:app|version;
//       - bare://localhost/ping answers any request at once with the JSON
//         text "1.0.23";
//       - bare-ipc://localhost/ping answers the same from another origin
//         with the headers of a bridge reply (and answers a preflight);
//       - the same handler's text "fan" is answered by evaluating
//         `window.__bare.fan()`, which calls every function of
//         `window.__bare.fans` (an event's delivery to its listeners);
//       - a POST to bare://localhost/fan does the same and is answered with
//         "null" (the same exchange over the scheme);
//       - its text "echo:<JSON>" and a POST of <JSON> to
//         bare://localhost/echo (answered with "null") are echoed by
//         evaluating `window.__bare.echoed(<JSON>)` (a payload's way into the
//         host and back into the page).
//     End of input ends the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../tests/e2e/large_entry.h"

namespace {

GBytes* largeBytes = nullptr;
GBytes* pageBytes = nullptr;
GBytes* pingBytes = nullptr;
GBytes* emptyBytes = nullptr;
WebKitWebView* webView = nullptr;
int runningCalls = 0;     // driven mode: functions started and not yet printed
bool inputEnded = false;  // driven mode: standard input is at its end

constexpr const char* kDrivenPage = R"(<!doctype html><meta charset="utf-8"><title>bare</title><script>
window.__bare = (() => {
  const pending = new Map()
  let next = 0
  return {
    call() {
      return new Promise((resolve) => {
        const id = ++next
        pending.set(id, resolve)
        window.webkit.messageHandlers.bare.postMessage(id)
      })
    },
    resolve(id, value) {
      const settle = pending.get(id)
      pending.delete(id)
      settle(value)
    },
    fans: [],
    fan() {
      const data = {event: 'bench', payload: null}
      for (const f of this.fans) f(data)
    },
    echoed: () => {},
  }
})()
</script>)";

// bare-ipc://localhost/ping, fetched from the bare://localhost page: the same
// exchange as a bridge call over its custom scheme (another origin, the same
// request and reply headers), answered at once with nothing of ours in it.
void answerCrossOrigin(WebKitURISchemeRequest* request, gpointer) {
    const bool preflight = std::strcmp(webkit_uri_scheme_request_get_http_method(request), "OPTIONS") == 0;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(preflight ? emptyBytes : pingBytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, preflight ? 0 : static_cast<gint64>(g_bytes_get_size(pingBytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Bridge-Response");
    if (preflight) {
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    } else {
        soup_message_headers_append(headers, "Content-Type", "application/json");
        soup_message_headers_append(headers, "Bridge-Response", "ok");
        webkit_uri_scheme_response_set_content_type(response, "application/json");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(webView, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void evaluateEcho(const char* json, std::size_t size) {
    std::string script = "window.__bare.echoed(";
    script.append(json, size).append(")");
    evaluate(script);
}

void answer(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (std::strcmp(path, "/echo") == 0 || std::strcmp(path, "/fan") == 0) {
        std::string body;
        if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
            char buffer[65536];
            gssize n;
            while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0)
                body.append(buffer, static_cast<std::size_t>(n));
            g_object_unref(in);
        }
        if (path[1] == 'f')
            evaluate("window.__bare.fan()");
        else
            evaluateEcho(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_data("null", 4, nullptr);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 4);
        webkit_uri_scheme_response_set_content_type(response, "application/json");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    const bool large = std::strcmp(path, "/large.bin") == 0;
    const bool ping = std::strcmp(path, "/ping") == 0;
    GBytes* body = large ? largeBytes : ping ? pingBytes : pageBytes;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, large  ? "application/octet-stream"
                                                          : ping ? "application/json"
                                                                 : "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void titleChanged(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    if (title && title[0] == '{') {
        std::printf("%s\n", title);
        std::fflush(stdout);
        gtk_main_quit();
    }
}

// ---- driven mode ---------------------------------------------------------------------------

void onBareMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    // A number, or a text that starts with one (a message the size of a real one).
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    long id = 0;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (std::strcmp(text, "fan") == 0) {
            g_free(text);
            return evaluate("window.__bare.fan()");
        }
        if (std::strncmp(text, "echo:", 5) == 0) {
            evaluateEcho(text + 5, std::strlen(text + 5));
            g_free(text);
            return;
        }
        id = std::strtol(text, nullptr, 10);
        g_free(text);
    } else {
        id = jsc_value_to_int32(value);
    }
    evaluate("window.__bare.resolve(" + std::to_string(id) + ", \"1.0.23\")");
}

void printResult(GObject* view, GAsyncResult* async, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
    if (!value) {
        gchar* escaped = g_strescape(error->message, nullptr);
        std::printf("{\"error\": \"%s\"}\n", escaped);
        g_free(escaped);
        g_error_free(error);
    } else {
        char* json = jsc_value_to_json(value, 0);
        std::printf("%s\n", json ? json : "null");
        g_free(json);
        g_object_unref(value);
    }
    std::fflush(stdout);
    if (--runningCalls == 0 && inputEnded) gtk_main_quit();
}

gboolean onInput(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        inputEnded = true;
        if (runningCalls == 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    // The line is a JSON string: the function's body.
    JSCContext* context = jsc_context_new();
    JSCValue* parsed = jsc_value_new_from_json(context, line);
    char* body = parsed && jsc_value_is_string(parsed) ? jsc_value_to_string(parsed) : nullptr;
    if (body) {
        ++runningCalls;
        webkit_web_view_call_async_javascript_function(webView, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                       printResult, nullptr);
    } else {
        std::printf("{\"error\": \"not a JSON string\"}\n");
        std::fflush(stdout);
    }
    g_free(body);
    if (parsed) g_object_unref(parsed);
    g_object_unref(context);
    g_free(line);
    return G_SOURCE_CONTINUE;
}

void onDrivenLoad(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool started = false;
    if (event != WEBKIT_LOAD_FINISHED || started) return;
    started = true;
    std::printf("ready\n");
    std::fflush(stdout);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_webview <page.html> | bare_webview --driven\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    const bool driven = std::strcmp(argv[1], "--driven") == 0;
    std::string html = kDrivenPage;
    if (!driven) {
        std::ifstream in(argv[1], std::ios::binary);
        std::stringstream page;
        page << in.rdbuf();
        html = page.str();
        auto* large = new std::vector<std::uint8_t>(largeEntryBytes());
        largeBytes = g_bytes_new_static(large->data(), large->size());
    }
    pageBytes = g_bytes_new(html.data(), html.size());
    pingBytes = g_bytes_new_static("\"1.0.23\"", 8);
    emptyBytes = g_bytes_new_static("", 0);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", answer, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    webkit_web_context_register_uri_scheme(context, "bare-ipc", answerCrossOrigin, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare-ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare-ipc");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(onBareMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bare");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    webView = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    if (driven)
        g_signal_connect(webView, "load-changed", G_CALLBACK(onDrivenLoad), nullptr);
    else
        g_signal_connect(webView, "notify::title", G_CALLBACK(titleChanged), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(webView, "bare://localhost/");
    gtk_main();
    return 0;
}
