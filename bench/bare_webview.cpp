// The reference of the local-content benchmark (bench/local_content_bench.py):
// a bare web view program, one window and one custom scheme that answers
// from memory with nothing of ours in between. It serves the same 64 MiB as
// the end-to-end client's large entry at bare://localhost/large.bin and the
// page given on the command line at bare://localhost/; the page reports by
// setting its title to a JSON text, which is printed, and the program ends.
//
//   bare_webview <page.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../tests/e2e/large_entry.h"

namespace {

GBytes* largeBytes = nullptr;
GBytes* pageBytes = nullptr;

void answer(WebKitURISchemeRequest* request, gpointer) {
    const bool large = std::strcmp(webkit_uri_scheme_request_get_path(request), "/large.bin") == 0;
    GBytes* body = large ? largeBytes : pageBytes;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, large ? "application/octet-stream" : "text/html");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_webview <page.html>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    const std::string html = page.str();
    pageBytes = g_bytes_new(html.data(), html.size());
    auto* large = new std::vector<std::uint8_t>(largeEntryBytes());
    largeBytes = g_bytes_new_static(large->data(), large->size());

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", answer, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "notify::title", G_CALLBACK(titleChanged), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
    gtk_main();
    return 0;
}
