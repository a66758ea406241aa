// GTK 3 + WebKitGTK 4.1: the event loop, the main window and its web view.
//
// Threading: every GTK and WebKit call happens on the main thread. Other
// threads reach it through `runOnMainThread` (g_idle_add), the scheme
// responders (g_main_context_invoke) and `evaluateScript`, which queue work
// for the main thread and touch no widget themselves.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csetjmp>
#include <csignal>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/window_system.h"

namespace solvane::platform {
namespace {

// ---- main-thread hand-off ----------------------------------------------------------

struct Task {
    std::function<void()> fn;
};

gboolean runTask(gpointer data) {
    static_cast<Task*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) { delete static_cast<Task*>(data); }

// Runs `fn` on the main thread: at once when called there, else queued.
void invokeOnMain(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runTask, new Task{std::move(fn)}, freeTask);
}

// ---- the window ------------------------------------------------------------------------

class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(GtkWidget* window, std::string label) : window_(window), label_(std::move(label)) {}
    GtkWindow* gtk() const { return GTK_WINDOW(window_); }
    GtkWidget* widget() const { return window_; }

    const std::string& label() const override { return label_; }
    PhysicalSize innerSize() const override {
        int w = 0, h = 0;
        gtk_window_get_size(gtk(), &w, &h);
        return scaled(w, h);
    }
    PhysicalSize outerSize() const override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (!gdk) return innerSize();
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return scaled(frame.width, frame.height);
    }
    PhysicalPosition innerPosition() const override {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        int x = 0, y = 0;
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        return {x * scale(), y * scale()};
    }
    PhysicalPosition outerPosition() const override {
        int x = 0, y = 0;
        gtk_window_get_position(gtk(), &x, &y);
        return {x * scale(), y * scale()};
    }
    double scaleFactor() const override { return static_cast<double>(scale()); }
    std::string title() const override {
        const char* t = gtk_window_get_title(gtk());
        return t ? t : "";
    }
    bool isMaximized() const override { return gtk_window_is_maximized(gtk()); }
    bool isMinimized() const override { return stateHas(GDK_WINDOW_STATE_ICONIFIED); }
    bool isFullscreen() const override { return stateHas(GDK_WINDOW_STATE_FULLSCREEN); }
    bool isFocused() const override { return gtk_window_has_toplevel_focus(gtk()); }
    bool isVisible() const override { return gtk_widget_get_visible(window_); }
    bool isDecorated() const override { return gtk_window_get_decorated(gtk()); }
    bool isResizable() const override { return gtk_window_get_resizable(gtk()); }
    bool isAlwaysOnTop() const override { return stateHas(GDK_WINDOW_STATE_ABOVE); }
    std::string theme() const override {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark ? "dark" : "light";
    }
    std::optional<MonitorInfo> currentMonitor() const override;
    void toggleMaximize() override {
        if (gtk_window_is_maximized(gtk())) gtk_window_unmaximize(gtk());
        else gtk_window_maximize(gtk());
    }
    PhysicalPosition cursorPosition() const override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        int x = 0, y = 0;
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return {x * scale(), y * scale()};
    }

private:
    std::int64_t scale() const { return gtk_widget_get_scale_factor(window_); }
    PhysicalSize scaled(int w, int h) const { return {w * scale(), h * scale()}; }
    bool stateHas(GdkWindowState flag) const {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        return gdk && (gdk_window_get_state(gdk) & flag);
    }

    GtkWidget* window_;  // owned by GTK; lives until the process ends
    std::string label_;
};

MonitorInfo describeMonitor(GdkMonitor* monitor) {
    MonitorInfo info;
    const char* model = gdk_monitor_get_model(monitor);
    info.name = model ? model : "";
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    info.size = {geometry.width * scale, geometry.height * scale};
    info.position = {geometry.x * scale, geometry.y * scale};
    info.workAreaSize = {work.width * scale, work.height * scale};
    info.workAreaPosition = {work.x * scale, work.y * scale};
    info.scaleFactor = scale;
    return info;
}

std::optional<MonitorInfo> GtkNativeWindow::currentMonitor() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
    if (!monitor) return std::nullopt;
    return describeMonitor(monitor);
}

// ---- the web view ------------------------------------------------------------------------

class GtkNativeWebview;

// What the scheme and message callbacks hold: the handler and a weak
// reference to the web view (the context may outlive it).
struct SchemeEntry {
    SchemeHandler handler;
    std::weak_ptr<GtkNativeWebview> webview;
};

class GtkNativeWebview final : public NativeWebview, public std::enable_shared_from_this<GtkNativeWebview> {
public:
    GtkNativeWebview(std::string label, std::string windowLabel)
        : label_(std::move(label)), windowLabel_(std::move(windowLabel)) {}

    const std::string& label() const override { return label_; }
    const std::string& windowLabel() const override { return windowLabel_; }

    Result<void> evaluateScript(std::string script) override {
        if (!alive_.load()) return fail("the web view is gone");
        std::weak_ptr<GtkNativeWebview> self = weak_from_this();
        invokeOnMain([self, script = std::move(script)] {
            auto webview = self.lock();
            if (!webview || !webview->view_) return;
            webkit_web_view_evaluate_javascript(webview->view_, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        return {};
    }

    PhysicalSize size() const override {
        if (!view_) return {};
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
        return {a.width * s, a.height * s};
    }
    PhysicalPosition position() const override {
        if (!view_) return {};
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
        return {a.x * s, a.y * s};
    }
    std::string url() const override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri ? uri : "";
    }

    // Main thread only.
    WebKitWebView* view_ = nullptr;  // null once the page has closed it
    std::atomic<bool> alive_{true};
    std::function<void(const std::shared_ptr<Webview>&, std::string_view, std::string_view)> onMessage_;

private:
    std::string label_;
    std::string windowLabel_;
};

void collectHeader(const char* name, const char* value, gpointer data) {
    static_cast<std::vector<HttpHeader>*>(data)->push_back({name, value});
}

// Reads a request body; the body of a custom-scheme request is held in memory.
std::vector<std::uint8_t> readBody(GInputStream* stream) {
    std::vector<std::uint8_t> body;
    if (!stream) return body;
    std::uint8_t chunk[16384];
    while (true) {
        gsize read = 0;
        if (!g_input_stream_read_all(stream, chunk, sizeof chunk, &read, nullptr, nullptr)) break;
        body.insert(body.end(), chunk, chunk + read);
        if (read < sizeof chunk) break;
    }
    return body;
}

void finishSchemeRequest(WebKitURISchemeRequest* request, HttpResponse reply) {
    const gsize length = reply.body.size();
    GBytes* bytes = length ? g_bytes_new_with_free_func(reply.body.release(), length, std::free, nullptr)
                           : g_bytes_new(nullptr, 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& h : reply.headers) {
        soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
        if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, h.value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The body of a custom-scheme request. A page that POSTs a Blob (or a
// FormData holding one) hands WebKit a body of blob references, which
// webkit_uri_scheme_request_get_http_body dereferences through a blob registry
// that does not exist in this process: a null read inside the call. The call
// is therefore made under a guard: a SIGSEGV raised while the main thread is
// inside it jumps back here and the request is refused. Any other SIGSEGV
// goes to the handler that was there before (or the default one).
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

// Reads the request's body; false when WebKit could not produce it.
bool readRequestBody(WebKitURISchemeRequest* request, std::vector<std::uint8_t>& out) {
    body_guard::install();
    sigjmp_buf jump;
    if (sigsetjmp(jump, 1) != 0) {
        body_guard::active = nullptr;
        return false;
    }
    body_guard::active = &jump;
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    body_guard::active = nullptr;
    out = readBody(body);
    if (body) g_object_unref(body);
    return true;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    HttpRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        soup_message_headers_foreach(headers, collectHeader, &r.headers);
    if (r.method != "GET" && r.method != "HEAD" && !readRequestBody(request, r.body)) {
        HttpResponse refused;
        refused.status = 400;
        refused.headers = {{"Content-Type", "text/plain"},
                           {"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Expose-Headers", "Bridge-Response"}};
        refused.body = ByteBuffer(std::string_view("request body is not readable"));
        finishSchemeRequest(request, std::move(refused));
        return;
    }
    g_object_ref(request);
    Responder respond = [request](HttpResponse reply) {
        auto shared = std::make_shared<HttpResponse>(std::move(reply));
        invokeOnMain([request, shared] {
            finishSchemeRequest(request, std::move(*shared));
            g_object_unref(request);
        });
    };
    std::shared_ptr<Webview> webview = entry->webview.lock();
    entry->handler(webview, r, std::move(respond));
}

void freeSchemeEntry(gpointer data) { delete static_cast<SchemeEntry*>(data); }

struct MessageTarget {
    std::weak_ptr<GtkNativeWebview> webview;
    std::function<void()> endLoop;  // set for the close handler only
};

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto webview = static_cast<MessageTarget*>(data)->webview.lock();
    if (!webview || !webview->onMessage_) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::string url = webview->url();
    webview->onMessage_(webview, url, text ? text : "");
    g_free(text);
}

void freeMessageTarget(gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); }

GtkWidget* refuseNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// A page's window.close(): only the web view goes; the window stays and
// shows its background. Under automation the driver ends a session by
// closing its web view; then the application ends with it.
void onPageClose(WebKitWebView* view, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    if (auto webview = target->webview.lock()) {
        webview->alive_.store(false);
        webview->view_ = nullptr;
    }
    const bool automated = webkit_web_view_is_controlled_by_automation(view);
    gtk_widget_destroy(GTK_WIDGET(view));
    if (automated && target->endLoop) target->endLoop();
}

// Zoom stays at 100 %: no Ctrl+wheel, no Ctrl+plus/minus/0, no pinch.
gboolean blockZoomScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}
gboolean blockZoomKeys(GtkWidget*, GdkEventKey* event, gpointer) {
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
        case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
            return TRUE;
        default:
            return FALSE;
    }
}
void resetZoom(GObject* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0)
        webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

WebKitWebView* automationWebView(WebKitAutomationSession*, gpointer data) {
    auto webview = static_cast<MessageTarget*>(data)->webview.lock();
    return webview ? webview->view_ : nullptr;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Solvane");
    webkit_application_info_set_version(info, 1, 0, 23);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automationWebView), data);
}

// ---- the window system -----------------------------------------------------------------

constexpr const char* kAutomationVariable = "SOLVANE_WEBVIEW_AUTOMATION";

class GtkWindowSystem final : public WindowSystem {
public:
    GtkWindowSystem() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~GtkWindowSystem() override { g_main_loop_unref(loop_); }

    int runEventLoop(std::function<void()> onReady) override {
        runOnMainThread(std::move(onReady));
        g_main_loop_run(loop_);
        return exitCode_.load();
    }
    void runOnMainThread(std::function<void()> task) override {
        g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new Task{std::move(task)}, freeTask);
    }
    void exitEventLoop(int code) override {
        exitCode_.store(code);
        g_main_loop_quit(loop_);
    }

    bool isWebViewRuntimeAvailable() override { return webkit_get_major_version() >= 2; }

    void showMissingRuntimeDialog() override {
        if (!gtk_init_check(nullptr, nullptr)) return;
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, nullptr);
        gtk_window_set_title(GTK_WINDOW(dialog), "Error");
        gtk_message_dialog_set_markup(
            GTK_MESSAGE_DIALOG(dialog),
            "Could not find the web view runtime (WebKitGTK 4.1).\n\nMake sure it is installed.\n");
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

    Result<std::filesystem::path> localDataFolder() override {
        const char* dir = g_get_user_data_dir();
        if (!dir || !*dir) return fail("the user data folder is unknown");
        return std::filesystem::path(dir);
    }

    std::string ipcScript() const override {
        return "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: (s) => "
               "window.webkit.messageHandlers.ipc.postMessage(s) }) })";
    }
    std::string osName() const override { return "linux"; }

    Result<std::shared_ptr<NativeWindow>> createWindow(const MainWindowSettings& s,
                                                       std::span<const std::uint8_t> iconRgba) override {
        if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the main window");
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(w);
        gtk_window_set_title(window, s.title.c_str());
        gtk_window_set_default_size(window, static_cast<int>(s.width), static_cast<int>(s.height));
        GdkGeometry hints{};
        int mask = 0;
        if (s.minWidth || s.minHeight) {
            hints.min_width = static_cast<int>(s.minWidth.value_or(0));
            hints.min_height = static_cast<int>(s.minHeight.value_or(0));
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (s.maxWidth || s.maxHeight) {
            hints.max_width = static_cast<int>(s.maxWidth.value_or(G_MAXINT16));
            hints.max_height = static_cast<int>(s.maxHeight.value_or(G_MAXINT16));
            mask |= GDK_HINT_MAX_SIZE;
        }
        if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
        gtk_window_set_resizable(window, s.resizable);
        gtk_window_set_decorated(window, s.decorations);
        gtk_window_set_skip_taskbar_hint(window, s.skipTaskbar);
        gtk_window_set_keep_above(window, s.alwaysOnTop);
        gtk_window_set_keep_below(window, s.alwaysOnBottom);
        gtk_window_set_deletable(window, s.closable);
        gtk_window_set_accept_focus(window, s.focusable);
        if (s.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        if (s.x && s.y) gtk_window_move(window, static_cast<int>(*s.x), static_cast<int>(*s.y));
        if (iconRgba.size() == 32 * 32 * 4) {
            GdkPixbuf* icon = gdk_pixbuf_new_from_data(iconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                       nullptr, nullptr);
            gtk_window_set_icon(window, icon);
            g_object_unref(icon);
        }
        if (s.backgroundColor) {
            char css[96];
            std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                          s.backgroundColor->red, s.backgroundColor->green, s.backgroundColor->blue,
                          s.backgroundColor->alpha / 255.0);
            GtkCssProvider* provider = gtk_css_provider_new();
            gtk_css_provider_load_from_data(provider, css, -1, nullptr);
            gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(provider);
        }
        if (s.maximized) gtk_window_maximize(window);
        if (s.fullscreen) gtk_window_fullscreen(window);
        // Closing the main window ends the application.
        g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkWindowSystem*>(self)->exitEventLoop(0);
                         }),
                         this);
        if (s.visible) {
            gtk_widget_show(w);
            if (s.focus) gtk_window_present(window);
        }
        return std::shared_ptr<NativeWindow>(std::make_shared<GtkNativeWindow>(w, s.label));
    }

    Result<std::shared_ptr<NativeWebview>> createWebview(const std::shared_ptr<NativeWindow>& window,
                                                         WebviewSetup setup) override {
        auto* native = dynamic_cast<GtkNativeWindow*>(window.get());
        if (!native || !setup.settings) return fail("no window for the web view");
        const MainWindowSettings& s = *setup.settings;
        const char* automationValue = std::getenv(kAutomationVariable);
        const bool automation = automationValue && std::string_view(automationValue) == "true";

        WebKitWebsiteDataManager* manager = nullptr;
        if (setup.dataFolder && !s.incognito) {
            const std::string data = setup.dataFolder->string();
            const std::string cache = (*setup.dataFolder / "cache").string();
            manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr);
        } else {
            manager = webkit_website_data_manager_new_ephemeral();
        }
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        if (setup.dataFolder && !s.incognito) {
            std::error_code ec;
            std::filesystem::create_directories(*setup.dataFolder, ec);
            const std::string cookies = (*setup.dataFolder / "cookies.sqlite").string();
            webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                         cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }

        auto webview = std::make_shared<GtkNativeWebview>(s.label, native->label());
        webview->onMessage_ = std::move(setup.onMessage);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        for (auto& [scheme, handler] : setup.schemes) {
            webkit_web_context_register_uri_scheme(context, scheme.c_str(), onSchemeRequest,
                                                   new SchemeEntry{std::move(handler), webview}, freeSchemeEntry);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const auto& source : setup.initScripts) {
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        g_signal_connect_data(content, "script-message-received::ipc", G_CALLBACK(onScriptMessage),
                              new MessageTarget{webview, {}}, freeMessageTarget, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler(content, "ipc");

        WebKitSettings* settings = webkit_settings_new();
        if (s.userAgent) webkit_settings_set_user_agent(settings, s.userAgent->c_str());
        webkit_settings_set_enable_javascript(settings, !s.javascriptDisabled);
        webkit_settings_set_enable_developer_extras(settings, s.devtools.value_or(false));
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

        if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  content, "settings", settings, "is-controlled-by-automation",
                                                  automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        webview->view_ = view;
        if (automation)
            g_signal_connect_data(context, "automation-started", G_CALLBACK(onAutomationStarted),
                                  new MessageTarget{webview, {}}, freeMessageTarget, GConnectFlags(0));

        if (s.backgroundColor) {
            const GdkRGBA rgba{s.backgroundColor->red / 255.0, s.backgroundColor->green / 255.0,
                               s.backgroundColor->blue / 255.0, s.backgroundColor->alpha / 255.0};
            webkit_web_view_set_background_color(view, &rgba);
        }
        g_signal_connect(view, "create", G_CALLBACK(refuseNewWindow), nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
        g_signal_connect_data(view, "close", G_CALLBACK(onPageClose),
                              new MessageTarget{webview, [this] { exitEventLoop(0); }}, freeMessageTarget,
                              GConnectFlags(0));
        if (!s.zoomHotkeysEnabled) {
            g_signal_connect(view, "scroll-event", G_CALLBACK(blockZoomScroll), nullptr);
            g_signal_connect(view, "key-press-event", G_CALLBACK(blockZoomKeys), nullptr);
            g_signal_connect(view, "notify::zoom-level", G_CALLBACK(resetZoom), nullptr);
        }

        gtk_container_add(GTK_CONTAINER(native->widget()), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        g_object_unref(context);  // the view holds it
        const std::string url = s.url.toString();
        webkit_web_view_load_uri(view, url.c_str());
        return std::shared_ptr<NativeWebview>(webview);
    }

    std::vector<MonitorInfo> monitors() override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(describeMonitor(gdk_display_get_monitor(display, i)));
        return out;
    }
    std::optional<MonitorInfo> primaryMonitor() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        return describeMonitor(monitor);
    }

private:
    GMainLoop* loop_;               // owned; run and quit are thread-safe in GLib
    std::atomic<int> exitCode_{0};  // written by exitEventLoop from any thread
};

}  // namespace

std::unique_ptr<WindowSystem> createWindowSystem() { return std::make_unique<GtkWindowSystem>(); }

}  // namespace solvane::platform
