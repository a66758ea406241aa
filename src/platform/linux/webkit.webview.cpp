// The web view: a WebKitWebView in the main window with its own context and
// profile, the injected scripts, the schemes, the post-message handler, page
// close, fixed zoom and the automation switch.
//
// A posted message is judged by the address of the document that posted it:
// WebKitGTK's script message says nothing of its sender (no frame, no
// origin), and the web view's active address (webkit_web_view_get_uri)
// already names a navigation's target, a server redirect's too, while the old
// document still runs and posts. So the sender is the document that committed
// last: its address as it commits, followed by its own same-document
// navigations (same origin, no load in progress), never a load's target.
//
// Threading: main thread only, except `evaluateScript`, which queues.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/build_values.h"
#include "base/url.h"
#include "platform/linux/gtk.backend.h"
#include "platform/linux/gtk.utils.h"

namespace solvane::platform::gtk {
namespace {

constexpr const char* kAutomationVariable = "SOLVANE_WEBVIEW_AUTOMATION";

class WebKitNativeWebview final : public NativeWebview, public std::enable_shared_from_this<WebKitNativeWebview> {
public:
    WebKitNativeWebview(std::string label, std::string windowLabel, MessageHandler onMessage)
        : label_(std::move(label)), windowLabel_(std::move(windowLabel)), onMessage_(std::move(onMessage)) {}

    const std::string& label() const override { return label_; }
    const std::string& windowLabel() const override { return windowLabel_; }

    Result<void> evaluateScript(std::string script) override {
        if (!alive_.load()) return fail("the web view is gone");
        std::weak_ptr<WebKitNativeWebview> self = weak_from_this();
        runOnMainThreadOrQueue([self, script = std::move(script)] {
            auto webview = self.lock();
            if (!webview || !webview->view_) return;
            webkit_web_view_evaluate_javascript(webview->view_, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        return {};
    }

    void afterScripts(std::chrono::milliseconds patience, std::function<void()> then) override {
        // The first of the page's answer and the patience's end runs `then`.
        auto run = firstCallOnly(std::move(then));
        if (!view_) {
            queueOnMainThread(run);
            return;
        }
        // Scripts run in the order they were handed over: this one's answer
        // comes after every earlier one has run.
        auto* answered = new std::function<void()>(run);
        webkit_web_view_evaluate_javascript(
            view_, "0", 1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
                GObjectPtr<JSCValue> value(
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
                (*done)();
            },
            answered);
        queueOnMainThreadAfter(patience, run);
    }

    PhysicalSize size() const override {
        const GtkAllocation a = allocation();
        return {a.width * scale(), a.height * scale()};
    }
    PhysicalPosition position() const override {
        const GtkAllocation a = allocation();
        return {a.x * scale(), a.y * scale()};
    }
    std::string url() const override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri ? uri : "";
    }

    // Main thread only.
    WebKitWebView* view() const { return view_; }
    void attach(WebKitWebView* view) { view_ = view; }
    // The page closed the view: nothing reaches it any more.
    void detach() {
        alive_.store(false);
        view_ = nullptr;
    }
    void deliver(std::string_view text) {
        if (onMessage_) onMessage_(shared_from_this(), committed_, text);
    }
    // A new document was committed at `uri`: the sender of what is posted from now on.
    void committed(std::string uri) { committed_ = std::move(uri); }
    // The active address changed: a same-document navigation of the committed
    // document when no load is in progress and the origin stays; anything
    // else (a load's target, a redirect) is not the sender.
    void addressChanged(std::string uri, bool loading) {
        if (loading || committed_.empty()) return;
        const auto now = Url::parse(uri), before = Url::parse(committed_);
        if (now && before && now->origin() == before->origin() && now->origin() != "null") committed_ = std::move(uri);
    }

private:
    GtkAllocation allocation() const {
        GtkAllocation a{};
        if (view_) gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        return a;
    }
    std::int64_t scale() const { return view_ ? gtk_widget_get_scale_factor(GTK_WIDGET(view_)) : 1; }

    std::string label_;
    std::string windowLabel_;
    MessageHandler onMessage_;
    WebKitWebView* view_ = nullptr;  // owned by its window; null once the page has closed it
    std::string committed_;          // the address of the document that committed last; main thread
    std::atomic<bool> alive_{true};
};

using WeakWebview = std::weak_ptr<WebKitNativeWebview>;

// ---- signals, each with its own data ---------------------------------------------------

// "script-message-received::ipc": a text the page posted.
struct MessageTarget {
    WeakWebview webview;
};

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto webview = static_cast<MessageTarget*>(data)->webview.lock();
    if (!webview) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GCharPtr text(jsc_value_to_string(value));
    webview->deliver(text ? text.get() : "");
}

// "close": a page's window.close(). Only the web view goes; the window stays
// and shows its background. Under automation the driver ends a session by
// closing its web view; then the application ends with it.
struct CloseTarget {
    WeakWebview webview;
    std::function<void()> endLoop;
    std::function<void()> onPageGone;  // may be empty
};

void onPageClose(WebKitWebView* view, gpointer data) {
    auto* target = static_cast<CloseTarget*>(data);
    if (auto webview = target->webview.lock()) webview->detach();
    if (target->onPageGone) target->onPageGone();
    const bool automated = webkit_web_view_is_controlled_by_automation(view);
    gtk_widget_destroy(GTK_WIDGET(view));
    if (automated) target->endLoop();
}

// "automation-started": the driver's session gets this web view.
struct AutomationTarget {
    WeakWebview webview;
};

WebKitWebView* automationWebView(WebKitAutomationSession*, gpointer data) {
    auto webview = static_cast<AutomationTarget*>(data)->webview.lock();
    return webview ? webview->view() : nullptr;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    ApplicationInfoPtr info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), SOLVANE_PRODUCT_NAME);
    webkit_application_info_set_version(info.get(), buildValues().versionMajor, buildValues().versionMinor,
                                        buildValues().versionPatch);
    webkit_automation_session_set_application_info(session, info.get());
    connectWithData(session, "create-web-view", automationWebView, *static_cast<AutomationTarget*>(data));
}

// "load-changed": a load started, a new document was committed, or a load finished.
struct LoadTarget {
    WeakWebview webview;
    std::function<void()> onPageGone;         // may be empty
    std::function<void()> onPageLoaded;       // may be empty
    std::function<void(ShellEvent)> onEvent;  // may be empty
    std::shared_ptr<BodyGuardState> guard;
};

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* target = static_cast<LoadTarget*>(data);
    if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) && target->onEvent) {
        const char* uri = webkit_web_view_get_uri(view);
        target->onEvent(ShellEvent::withText(
            event == WEBKIT_LOAD_STARTED ? ShellEvent::Kind::LoadStarted : ShellEvent::Kind::LoadFinished,
            uri ? uri : ""));
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        if (target->onPageLoaded) target->onPageLoaded();
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (auto webview = target->webview.lock()) {
        const char* uri = webkit_web_view_get_uri(view);
        webview->committed(uri ? uri : "");
    }
    target->guard->faults.store(0);  // a new document has not faulted
    if (target->onPageGone) target->onPageGone();
}

// "web-process-terminated": the page's process ended (it crashed, went past
// its memory limit, or was killed) and left the view blank. The page's
// records go and the page loads again in a new process, as the Windows
// client does when its render process ends; a third end within a minute
// ends the application with the reason.
struct TerminationTarget {
    std::function<void()> onPageGone;                       // may be empty
    std::function<void(const std::string&)> unrecoverable;  // may be empty
    std::vector<std::chrono::steady_clock::time_point> ends;
};

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* target = static_cast<TerminationTarget*>(data);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(target->ends, [&](auto at) { return now - at > std::chrono::minutes(1); });
    target->ends.push_back(now);
    if (target->onPageGone) target->onPageGone();
    if (target->ends.size() >= 3) {
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went past its memory limit"
                          : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "it crashed"
                                                                             : "it was ended";
        if (target->unrecoverable)
            target->unrecoverable(std::string("the web view's web process ended 3 times within a minute (the last: ") +
                                  why + ")");
        return;
    }
    webkit_web_view_reload(view);
}

// "notify::uri": the active address changed.
struct AddressTarget {
    WeakWebview webview;
};

void onAddressChanged(GObject* object, GParamSpec*, gpointer data) {
    auto webview = static_cast<AddressTarget*>(data)->webview.lock();
    if (!webview) return;
    auto* view = WEBKIT_WEB_VIEW(object);
    const char* uri = webkit_web_view_get_uri(view);
    webview->addressChanged(uri ? uri : "", webkit_web_view_is_loading(view));
}

GtkWidget* refuseNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Zoom stays at 100 %: no Ctrl+wheel, no Ctrl+plus/minus/0, no pinch.
gboolean blockZoomScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}
gboolean blockZoomKeys(GtkWidget*, GdkEventKey* event, gpointer) {
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_minus:
        case GDK_KEY_0:
        case GDK_KEY_KP_Add:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_KP_0:
            return TRUE;
        default:
            return FALSE;
    }
}
void resetZoom(GObject* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0)
        webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

// ---- construction ------------------------------------------------------------------------

// The context with its profile: persistent in the data folder (SQLite
// cookies), or ephemeral for incognito windows and when there is no folder.
GObjectPtr<WebKitWebContext> makeContext(const WebviewOptions& o) {
    const bool persistent = o.dataFolder && !o.incognito;
    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (persistent) {
        const std::string data = o.dataFolder->string();
        const std::string cache = (*o.dataFolder / "cache").string();
        manager.reset(webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr));
    } else {
        manager.reset(webkit_website_data_manager_new_ephemeral());
    }
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
    if (persistent) {
        std::error_code ec;
        std::filesystem::create_directories(*o.dataFolder, ec);
        const std::string cookies = (*o.dataFolder / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    return context;
}

GObjectPtr<WebKitUserContentManager> makeContentManager(const WebviewOptions& o, const WeakWebview& webview) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (const auto& source : o.initScripts) {
        UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    }
    connectWithData(content.get(), "script-message-received::ipc", onScriptMessage, MessageTarget{webview});
    webkit_user_content_manager_register_script_message_handler(content.get(), "ipc");
    return content;
}

GObjectPtr<WebKitSettings> makeSettings(const WebviewOptions& o) {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    if (o.userAgent) webkit_settings_set_user_agent(settings.get(), o.userAgent->c_str());
    webkit_settings_set_enable_javascript(settings.get(), !o.javascriptDisabled);
    webkit_settings_set_enable_developer_extras(settings.get(), o.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    return settings;
}

bool automationAllowed() {
    const char* value = std::getenv(kAutomationVariable);
    return value && std::string_view(value) == "true";
}

}  // namespace

Result<std::shared_ptr<NativeWebview>> createWebKitWebview(GtkNativeWindow& window, WebviewOptions o,
                                                           std::function<void()> endLoop) {
    const bool automation = automationAllowed();
    auto webview = std::make_shared<WebKitNativeWebview>(o.label, window.label(), std::move(o.onMessage));
    const WeakWebview weak = webview;

    GObjectPtr<WebKitWebContext> context = makeContext(o);
    auto guard = std::make_shared<BodyGuardState>();
    for (auto& scheme : o.schemes) registerScheme(context.get(), std::move(scheme), weak, guard);
    GObjectPtr<WebKitUserContentManager> content = makeContentManager(o, weak);
    GObjectPtr<WebKitSettings> settings = makeSettings(o);
    if (automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        connectWithData(context.get(), "automation-started", onAutomationStarted, AutomationTarget{weak});
    }

    // A floating reference that the window's container sinks: the window owns the view.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), "settings", settings.get(),
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    webview->attach(view);

    if (o.backgroundColor) {
        const Color& c = *o.backgroundColor;
        const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
        webkit_web_view_set_background_color(view, &rgba);
    }
    g_signal_connect(view, "create", G_CALLBACK(refuseNewWindow), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    connectWithData(view, "close", onPageClose, CloseTarget{weak, std::move(endLoop), o.onPageGone});
    connectWithData(view, "web-process-terminated", onWebProcessTerminated,
                    TerminationTarget{o.onPageGone, o.onUnrecoverable, {}});
    connectWithData(view, "load-changed", onLoadChanged,
                    LoadTarget{weak, std::move(o.onPageGone), std::move(o.onPageLoaded), o.onEvent, guard});
    connectWithData(view, "notify::uri", onAddressChanged, AddressTarget{weak});
    if (!o.zoomHotkeysEnabled) {
        g_signal_connect(view, "scroll-event", G_CALLBACK(blockZoomScroll), nullptr);
        g_signal_connect(view, "key-press-event", G_CALLBACK(blockZoomKeys), nullptr);
        g_signal_connect(view, "notify::zoom-level", G_CALLBACK(resetZoom), nullptr);
    }

    // File drops belong to the application: the web view's own handling
    // (which would navigate away to the dropped file) never sees a drag from
    // another application.
    if (o.fileDropsToApplication) takeDrops(view, o.onEvent);
    gtk_container_add(GTK_CONTAINER(window.widget()), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, o.url.c_str());
    return std::shared_ptr<NativeWebview>(webview);
}

}  // namespace solvane::platform::gtk
