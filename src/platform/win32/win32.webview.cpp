// Win32: the web view of the main window, a WebView2 controller in a child
// window that fills the client area. This file is the controller's life: it
// is made (the environment: win32.environment.h), given the options'
// settings, kept in step with its window (size, focus, visibility, moves),
// made again when the runtime's browser process ends, and closed. Its other
// parts are objects of their own: the local schemes' requests and reply
// streams (win32.requests.h), the page's scripts and messages
// (win32.scripts.h) and the files dropped on the window (win32.drops.h).
//
// The loader (WebView2Loader.dll beside the program) is looked up at run
// time, as the runtime check does; the SDK's header gives the interfaces.
//
// Threading: the runtime raises its events on the main thread, and every
// call into it is made there. `evaluateScript` and the scheme responders may
// be called from any thread: they queue their work for the main thread. The
// reply streams are read by the runtime on a thread of its own, one read at
// a time.
#include "platform/win32/win32.webview2.h"  // windows.h first: the other system headers need it

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "platform/webview.h"
#include "platform/win32/win32.drops.h"
#include "platform/win32/win32.environment.h"
#include "platform/win32/win32.requests.h"
#include "platform/win32/win32.scripts.h"

namespace solvane::platform::win32 {
namespace {

// ---- the web view ----------------------------------------------------------------------

constexpr wchar_t kHostClass[] = L"SolvaneWebViewHost";

class WebView2Webview final : public NativeWebview, public std::enable_shared_from_this<WebView2Webview> {
public:
    WebView2Webview(std::string label, std::string windowLabel, MainThreadQueue queue, MainThreadLater later)
        : label_(std::move(label)),
          windowLabel_(std::move(windowLabel)),
          queue_(std::move(queue)),
          later_(std::move(later)) {}
    ~WebView2Webview() override { close(); }

    const std::string& label() const override { return label_; }
    const std::string& windowLabel() const override { return windowLabel_; }

    Result<void> evaluateScript(std::string script) override {
        if (!alive_.load()) return fail("the web view is gone");
        queue_([self = weak_from_this(), script = wide(script)] {
            auto webview = self.lock();
            if (webview && webview->view_) webview->view_->ExecuteScript(script.c_str(), nullptr);
        });
        return {};
    }

    void afterScripts(std::chrono::milliseconds patience, std::function<void()> then) override {
        afterPageScripts(view_.get(), patience, std::move(then), queue_, later_);
    }

    PhysicalSize size() const override {
        RECT r = bounds();
        return {r.right - r.left, r.bottom - r.top};
    }
    PhysicalPosition position() const override {
        RECT r = bounds();
        return {r.left, r.top};
    }
    std::string url() const override {
        CoText source;
        if (!view_ || FAILED(view_->get_Source(source.put()))) return "";
        return narrow(source.view());
    }

    // ---- main thread
    Result<void> create(HWND parent, WebviewOptions o);
    void fitTo(HWND host) {
        RECT r{};
        GetClientRect(host, &r);
        if (controller_ && r.right > 0 && r.bottom > 0) controller_->put_Bounds(r);
    }
    // The keyboard goes to the page (at start, and each time the window is activated).
    void takeFocus() {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    // A minimised window's web view is not visible (it stops rendering), and is again on restore.
    void show(bool shown) {
        if (controller_ && shown != shown_) {
            shown_ = shown;
            controller_->put_IsVisible(shown);
        }
    }
    // The runtime places its own pop-ups and accessibility tree by the parent's position.
    void parentMoved() {
        if (controller_) controller_->NotifyParentWindowPositionChanged();
    }
    // The window is being destroyed: the web view goes with it.
    void windowGoing() {
        alive_.store(false);
        releaseRuntime();
        SetWindowLongPtrW(host_, GWLP_USERDATA, 0);
        host_ = nullptr;
    }
    // The page asked to close its window: only the web view goes.
    void close() {
        alive_.store(false);
        releaseRuntime();
        if (host_) {
            SetWindowLongPtrW(host_, GWLP_USERDATA, 0);
            DestroyWindow(host_);
            host_ = nullptr;
        }
    }

    // The browser process ended (a runtime update, a crash, the user ending
    // it): the old page is gone, and a new environment, controller and page
    // are made in the same window, the same way. After three such ends
    // within a minute the application ends with the reason instead.
    void recover() {
        if (!alive_.load()) return;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(browserEnds_, [&](auto at) { return now - at > std::chrono::minutes(1); });
        browserEnds_.push_back(now);
        if (options_.onPageGone) options_.onPageGone();
        releaseRuntime();
        if (browserEnds_.size() >= 3) {
            if (options_.onUnrecoverable)
                options_.onUnrecoverable("the web view's browser process ended 3 times within a minute");
            return;
        }
        if (auto built = build(); !built && options_.onUnrecoverable)
            options_.onUnrecoverable("the web view could not be made again: " + built.error());
    }

private:
    // The runtime's side, from the environment to the first navigation, for
    // the options given at creation (each time with its own copy of them).
    Result<void> build();
    // The runtime's side goes: its events no longer reach us (a released web
    // view that still raises one starts nothing), and the controller is
    // closed while its window still exists.
    void releaseRuntime() {
        for (auto& unlisten : unlisten_) unlisten();
        unlisten_.clear();
        if (controller_) controller_->Close();
        controller_ = ComRef<ICoreWebView2Controller>();
        view_ = ComRef<ICoreWebView2>();
        environment_ = ComRef<ICoreWebView2Environment>();
        requests_->forget();
    }

    RECT bounds() const {
        RECT r{};
        if (controller_) controller_->get_Bounds(&r);
        return r;
    }

    Result<void> makeController();
    Result<void> applySettings(const WebviewOptions& o);
    // The runtime's events of the page's life: messages, new windows, a
    // close asked for, loads, and a process of the runtime that ended.
    void listen(WebviewOptions& o);

    std::string label_;
    std::string windowLabel_;
    MainThreadQueue queue_;
    MainThreadLater later_;
    std::atomic<bool> alive_{true};                // false once the page closed it: scripts are refused
    std::vector<std::function<void()>> unlisten_;  // removes our handlers from the runtime's events; main thread
    HWND host_ = nullptr;                          // the child window; main thread
    PageDrops drops_;                              // main thread
    bool shown_ = true;                            // what the controller was last told; main thread
    WebviewOptions options_;                       // as given at creation; main thread
    std::vector<std::chrono::steady_clock::time_point> browserEnds_;  // within the last minute; main thread
    ComRef<ICoreWebView2Environment> environment_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> view_;
    std::shared_ptr<SchemeRequests> requests_ = std::make_shared<SchemeRequests>(queue_);
};

LRESULT CALLBACK hostProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* webview = reinterpret_cast<WebView2Webview*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_SIZE:
            if (webview) webview->fitTo(window);
            return 0;
        case kWebviewTakeFocus:
            if (webview) webview->takeFocus();
            return 0;
        case kWebviewShow:
            if (webview) webview->show(wparam != FALSE);
            return 0;
        case kWebviewParentMoved:
            if (webview) webview->parentMoved();
            return 0;
        case WM_DESTROY:
            // The main window goes (the application ends): the controller is
            // closed first, while its window still exists.
            if (webview) webview->windowGoing();
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

Result<void> WebView2Webview::makeController() {
    // (Shared with the handler: an answer that comes after the wait gave up
    // finds it still there.)
    struct Waiting {
        bool done = false;
        HRESULT result = E_FAIL;
        ComRef<ICoreWebView2Controller> controller;
    };
    const auto waiting = std::make_shared<Waiting>();
    auto completed = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [waiting](HRESULT code, ICoreWebView2Controller* controller) {
            waiting->result = code;
            if (SUCCEEDED(code) && controller) {
                controller->AddRef();
                waiting->controller = ComRef<ICoreWebView2Controller>(controller);
            }
            waiting->done = true;
            return S_OK;
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(host_, completed.get());
    if (FAILED(started)) return fail("cannot create the WebView2 controller: " + hresultText(started));
    bool timedOut = false;
    if (!pumpUntil(waiting->done, &timedOut)) return fail(timedOut ? noAnswerText() : endedText());
    controller_ = std::move(waiting->controller);
    if (FAILED(waiting->result) || !controller_)
        return fail("cannot create the WebView2 controller: " + hresultText(waiting->result));
    const HRESULT got = controller_->get_CoreWebView2(view_.put());
    if (FAILED(got) || !view_) return fail("the WebView2 controller has no web view: " + hresultText(got));
    return {};
}

Result<void> WebView2Webview::applySettings(const WebviewOptions& o) {
    ComRef<ICoreWebView2Settings> settings;
    const HRESULT got = view_->get_Settings(settings.put());
    if (FAILED(got) || !settings) return fail("cannot read the web view's settings: " + hresultText(got));
    settings->put_IsScriptEnabled(!o.javascriptDisabled);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(o.devtools);
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    settings->put_IsZoomControlEnabled(o.zoomHotkeysEnabled);  // Ctrl+wheel and Ctrl+plus/minus/0
    if (o.userAgent) {
        auto settings2 = settings.as<ICoreWebView2Settings2>(IID_ICoreWebView2Settings2);
        if (!settings2) return fail("this WebView2 runtime cannot set a user agent");
        settings2->put_UserAgent(wide(*o.userAgent).c_str());
    }
    if (auto settings4 = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4))
        settings4->put_IsGeneralAutofillEnabled(o.generalAutofill);
    if (auto settings5 = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
        settings5->put_IsPinchZoomEnabled(o.zoomHotkeysEnabled);
    if (auto settings6 = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
        settings6->put_IsSwipeNavigationEnabled(FALSE);

    if (o.backgroundColor)
        if (auto controller2 = controller_.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
            const Color& c = *o.backgroundColor;
            controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{c.alpha, c.red, c.green, c.blue});
        }
    // External drops stay on: the runtime's window is the one they reach,
    // and a page script hands files dropped for the application to us
    // (win32.drops.h).
    if (auto controller4 = controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
        controller4->put_AllowExternalDrop(TRUE);
    return {};
}

void WebView2Webview::listen(WebviewOptions& o) {
    EventRegistrationToken token{};
    auto weak = weak_from_this();
    const auto removed = [this, &token](HRESULT (STDMETHODCALLTYPE ICoreWebView2::*remove)(EventRegistrationToken)) {
        unlisten_.push_back([view = view_, remove, registered = token] { (view.get()->*remove)(registered); });
    };

    MessageFilter drags;
    if (o.fileDropsToApplication)
        drags = [this, tell = o.onEvent](ICoreWebView2WebMessageReceivedEventArgs* args, std::wstring_view text) {
            return drops_.take(args, text, tell);
        };
    token = receiveMessages(view_.get(), weak, std::move(o.onMessage), std::move(drags));
    removed(&ICoreWebView2::remove_WebMessageReceived);

    // window.open and links to a new browsing context open nothing.
    auto onNewWindow = handler<ICoreWebView2NewWindowRequestedEventHandler>(
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (args) args->put_Handled(TRUE);
            return S_OK;
        });
    view_->add_NewWindowRequested(onNewWindow.get(), &token);
    removed(&ICoreWebView2::remove_NewWindowRequested);

    // window.close(): the web view's child window goes, the main window stays
    // and shows its background. Done after the event, outside the runtime's call.
    auto onClose = handler<ICoreWebView2WindowCloseRequestedEventHandler>(
        IID_ICoreWebView2WindowCloseRequestedEventHandler, [weak, gone = o.onPageGone](ICoreWebView2*, IUnknown*) {
            auto webview = weak.lock();
            if (!webview) return S_OK;
            webview->alive_.store(false);
            webview->queue_([weak, gone] {
                if (auto closing = weak.lock()) closing->close();
                if (gone) gone();
            });
            return S_OK;
        });
    view_->add_WindowCloseRequested(onClose.get(), &token);
    removed(&ICoreWebView2::remove_WindowCloseRequested);

    // A new document: the old page's state goes.
    auto onContent = handler<ICoreWebView2ContentLoadingEventHandler>(
        IID_ICoreWebView2ContentLoadingEventHandler, [gone = std::move(o.onPageGone)](ICoreWebView2*, auto*) {
            if (gone) gone();
            return S_OK;
        });
    view_->add_ContentLoading(onContent.get(), &token);
    removed(&ICoreWebView2::remove_ContentLoading);

    auto onStarting = handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [tell = o.onEvent](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            CoText uri;
            if (tell && args && SUCCEEDED(args->get_Uri(uri.put())))
                tell(ShellEvent::withText(ShellEvent::Kind::LoadStarted, narrow(uri.view())));
            return S_OK;
        });
    view_->add_NavigationStarting(onStarting.get(), &token);
    removed(&ICoreWebView2::remove_NavigationStarting);

    auto onLoaded = handler<ICoreWebView2NavigationCompletedEventHandler>(
        IID_ICoreWebView2NavigationCompletedEventHandler,
        [weak, loaded = std::move(o.onPageLoaded), tell = o.onEvent](ICoreWebView2*, auto*) {
            if (auto webview = weak.lock(); webview && tell)
                tell(ShellEvent::withText(ShellEvent::Kind::LoadFinished, webview->url()));
            if (loaded) loaded();
            return S_OK;
        });
    view_->add_NavigationCompleted(onLoaded.get(), &token);
    removed(&ICoreWebView2::remove_NavigationCompleted);

    // A browser process that ended leaves a dead controller: it is made
    // again (after the event, outside the runtime's call). A render process
    // that ended or hangs leaves a blank page: it is loaded again.
    auto onFailed = handler<ICoreWebView2ProcessFailedEventHandler>(
        IID_ICoreWebView2ProcessFailedEventHandler,
        [weak](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            auto webview = weak.lock();
            if (!webview || !args || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                webview->queue_([weak] {
                    if (auto ended = weak.lock()) ended->recover();
                });
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                       kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                if (sender) sender->Reload();
            }
            return S_OK;
        });
    view_->add_ProcessFailed(onFailed.get(), &token);
    removed(&ICoreWebView2::remove_ProcessFailed);
    // The document title is not followed: the window keeps its own.
}

Result<void> WebView2Webview::create(HWND parent, WebviewOptions o) {
    static const bool registered = [] {
        WNDCLASSEXW hostClass{};
        hostClass.cbSize = sizeof hostClass;
        hostClass.lpfnWndProc = hostProcedure;
        hostClass.hInstance = instance();
        hostClass.lpszClassName = kHostClass;
        return RegisterClassExW(&hostClass) != 0;
    }();
    if (!registered) return fail("cannot register the web view's window class: " + errorText(GetLastError()));
    RECT client{};
    GetClientRect(parent, &client);
    host_ = CreateWindowExW(0, kHostClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, client.right,
                            client.bottom, parent, nullptr, instance(), nullptr);
    if (!host_) return fail("cannot create the web view's window: " + errorText(GetLastError()));
    options_ = std::move(o);
    TRY(build());
    if (GetForegroundWindow() == parent) takeFocus();
    return {};
}

Result<void> WebView2Webview::build() {
    WebviewOptions o = options_;
    environment_ = TRY(createEnvironment(o));
    TRY(makeController());
    SetWindowLongPtrW(host_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    fitTo(host_);
    controller_->put_IsVisible(shown_);
    TRY(applySettings(o));
    requests_->serve(view_, environment_, std::move(o.schemes), o.useHttpsScheme, weak_from_this());
    listen(o);
    if (o.fileDropsToApplication) o.initScripts.push_back(drops_.script());
    TRY(addDocumentScripts(view_.get(), o.initScripts));
    const HRESULT navigated = view_->Navigate(wide(o.url).c_str());
    if (FAILED(navigated)) return fail("cannot open " + o.url + ": " + hresultText(navigated));
    return {};
}

}  // namespace

Result<std::shared_ptr<NativeWebview>> createWebView2(const std::shared_ptr<NativeWindow>& window,
                                                      WebviewOptions options, MainThreadQueue queue,
                                                      MainThreadLater later) {
    auto webview =
        std::make_shared<WebView2Webview>(options.label, window->label(), std::move(queue), std::move(later));
    if (auto made = webview->create(windowHandle(*window), std::move(options)); !made) {
        webview->close();
        return fail(made.error());
    }
    return std::shared_ptr<NativeWebview>(webview);
}

}  // namespace solvane::platform::win32
