// Win32: the web view of the main window, a WebView2 controller in a child
// window that fills the client area.
//
// The environment gets the data folder, the browser arguments and the user's
// UI language; the controller the settings of the options. The local schemes
// are served in WebView2's form, http://<scheme>.localhost/..., through
// web-resource requests: each request's address is handed to the scheme's
// handler as <scheme>://localhost/..., and the reply comes back through a
// deferral, from any thread. Texts the page posts through
// window.chrome.webview.postMessage go to the message handler.
//
// The loader (WebView2Loader.dll beside the program) is looked up at run
// time, as the runtime check does; the SDK's header gives the interfaces.
//
// Threading: the runtime raises its events on the main thread, and every
// call into it is made there. `evaluateScript` and the scheme responders may
// be called from any thread: they queue their work for the main thread. The
// reply streams are read by the runtime on a thread of its own, one read at
// a time.
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <objbase.h>
#include <ole2.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "base/text.h"
#include "platform/os.h"
#include "platform/win32/win32.com.h"

// A COM object is deleted by its own Release, never through an interface
// pointer: the interfaces' destructors need not be virtual.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace solvane::platform::win32 {
namespace {

// ---- COM plumbing ----------------------------------------------------------------------

// A completion or event handler of the SDK (every one has Invoke with two
// arguments) calling a function.
template <typename Interface, typename Signature>
class Handler;
template <typename Interface, typename A, typename B>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(A, B)> final : public ComObject<Interface> {
public:
    Handler(const IID& iid, std::function<HRESULT(A, B)> function)
        : ComObject<Interface>({&iid}), function_(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return function_(a, b); }

private:
    std::function<HRESULT(A, B)> function_;
};

template <typename Interface, typename Function>
ComRef<Interface> handler(const IID& iid, Function function) {
    return ComRef<Interface>(new Handler<Interface, decltype(&Interface::Invoke)>(iid, std::move(function)));
}

std::string hresultText(HRESULT code) {
    return errorText(static_cast<DWORD>(code));
}

// Dispatches messages until `done` (the runtime's completions arrive as
// messages of this thread). A quit message ends the wait early: it is posted
// again for the event loop, and the wait fails.
bool pumpUntil(const bool& done) {
    MSG message;
    while (!done) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

// ---- the environment's options ---------------------------------------------------------

// The SDK's own options class needs WRL, which mingw-w64 lacks; this one holds
// the same values.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
public:
    EnvironmentOptions(std::wstring arguments, std::wstring language)
        : ComObject({&IID_ICoreWebView2EnvironmentOptions}),
          arguments_(std::move(arguments)),
          language_(std::move(language)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy(arguments_, value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return set(arguments_, value); }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return set(language_, value); }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy(target_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return set(target_, value); }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = singleSignOn_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        singleSignOn_ = allow;
        return S_OK;
    }

private:
    static HRESULT copy(const std::wstring& text, LPWSTR* out) { return coTaskText(text, out); }
    static HRESULT set(std::wstring& text, LPCWSTR value) {
        text = value ? value : L"";
        return S_OK;
    }

    std::wstring arguments_;
    std::wstring language_;
    // The runtime version the pinned SDK (1.0.2903.40) was made for: the
    // loader takes no older runtime.
    std::wstring target_ = L"131.0.2903.40";
    BOOL singleSignOn_ = FALSE;
};

// The locale name of the user's default UI language ("fr-FR", or a neutral "fr").
std::wstring userLanguage() {
    wchar_t name[32] = {};
    const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
    if (LCIDToLocaleName(locale, name, 32, LOCALE_ALLOW_NEUTRAL_NAMES) == 0) return L"";
    return name;
}

// ---- reply bodies ----------------------------------------------------------------------

// A reply held in memory, as a body stream.
class BufferBody final : public BodyStream {
public:
    explicit BufferBody(ByteBuffer bytes) : bytes_(std::move(bytes)) {}
    std::size_t read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
        std::memcpy(out.data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    std::optional<std::uint64_t> length() const override { return bytes_.size(); }
    bool readsFromMemory() const override { return true; }

private:
    ByteBuffer bytes_;
    std::size_t offset_ = 0;
};

// The IStream the runtime reads a reply from: forward only, over the core's
// body stream, each read passed on as it comes (a large local entry is never
// copied whole). The runtime reads it on a thread of its own, so it is agile
// (no proxy between threads) and its reads are serialised by the lock; it may
// rewind before it reads, so a seek to the start that moves nothing, or to
// where the stream stands, is allowed.
class ReplyStream final : public ComObject<IStream> {
public:
    explicit ReplyStream(std::shared_ptr<BodyStream> body)
        : ComObject({&IID_ISequentialStream, &IID_IStream, &IID_IAgileObject}), body_(std::move(body)) {}

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
        std::lock_guard lock(mutex_);
        ULONG total = 0;
        auto* out = static_cast<std::uint8_t*>(buffer);
        // Fill the buffer unless the body ends: a short read means the end.
        while (total < count && !ended_) {
            const std::size_t n = body_->read({out + total, count - total});
            if (n == 0) ended_ = true;
            total += static_cast<ULONG>(n);
        }
        position_ += total;
        if (read) *read = total;
        return total < count ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    // It does not go back: a seek may only land where it stands.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        std::lock_guard lock(mutex_);
        const bool here =
            (origin == STREAM_SEEK_CUR && move.QuadPart == 0) ||
            (origin == STREAM_SEEK_SET && move.QuadPart >= 0 && static_cast<std::uint64_t>(move.QuadPart) == position_);
        if (!here) return STG_E_INVALIDFUNCTION;
        if (position) position->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_REVERTED; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    // The size only when it is known: a size of 0 would be read as an empty reply.
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        const auto length = body_->length();
        if (!length) return E_NOTIMPL;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->grfMode = STGM_READ;
        stat->cbSize.QuadPart = *length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::mutex mutex_;  // guards body_'s reads and the position: one read at a time
    std::shared_ptr<BodyStream> body_;
    std::uint64_t position_ = 0;
    bool ended_ = false;
};

// "Name: value" lines joined by CRLF, as CreateWebResourceResponse takes them.
std::wstring headerBlock(const std::vector<HttpHeader>& headers) {
    std::string block;
    for (const auto& h : headers) {
        if (!block.empty()) block += "\r\n";
        block += h.name + ": " + h.value;
    }
    return wide(block);
}

// Up to `limit` bytes of a request's body stream.
std::vector<std::uint8_t> readStream(IStream* stream, std::size_t limit) {
    std::vector<std::uint8_t> body;
    if (!stream) return body;
    std::uint8_t chunk[16384];
    while (body.size() < limit) {
        ULONG read = 0;
        const auto want = static_cast<ULONG>(std::min<std::size_t>(sizeof chunk, limit - body.size()));
        const HRESULT hr = stream->Read(chunk, want, &read);
        body.insert(body.end(), chunk, chunk + read);
        if (FAILED(hr) || read == 0) break;
    }
    return body;
}

// ---- file drops ------------------------------------------------------------------------

// The paths of the files a drag carries (CF_HDROP), each as its UTF-16
// units; none for a drag of anything else (a text, a link).
std::vector<std::u16string> droppedPaths(IDataObject* data) {
    std::vector<std::u16string> paths;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (!data || FAILED(data->GetData(&format, &medium))) return paths;
    if (auto* drop = static_cast<HDROP>(GlobalLock(medium.hGlobal))) {
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
            path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
            paths.emplace_back(path.begin(), path.end());
        }
        GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    return paths;
}

// The window's drop target: a drag of files over the web view is told to the
// application (the web view's own drop handling is off); any other drag
// from outside is refused.
class FileDropTarget final : public ComObject<IDropTarget> {
public:
    FileDropTarget(HWND webviewWindow, std::function<void(ShellEvent)> onEvent)
        : ComObject({&IID_IDropTarget}), webviewWindow_(webviewWindow), onEvent_(std::move(onEvent)) {}

    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
        paths_ = droppedPaths(data);
        if (!paths_.empty()) tell(ShellEvent::drag(ShellEvent::Kind::DragEntered, place(point), paths_));
        return answer(effect);
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL point, DWORD* effect) override {
        if (!paths_.empty()) tell(ShellEvent::drag(ShellEvent::Kind::DragOver, place(point)));
        return answer(effect);
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override {
        if (!paths_.empty()) tell(ShellEvent::of(ShellEvent::Kind::DragLeft));
        paths_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
        paths_ = droppedPaths(data);
        if (!paths_.empty()) tell(ShellEvent::drag(ShellEvent::Kind::Dropped, place(point), paths_));
        const HRESULT answered = answer(effect);
        paths_.clear();
        return answered;
    }

private:
    HRESULT answer(DWORD* effect) const {
        if (!effect) return E_INVALIDARG;
        *effect = paths_.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
        return S_OK;
    }
    // Screen pixels to the web view's.
    PhysicalPosition place(POINTL point) const {
        POINT p{point.x, point.y};
        ScreenToClient(webviewWindow_, &p);
        return {p.x, p.y};
    }
    void tell(ShellEvent event) const {
        if (onEvent_) onEvent_(std::move(event));
    }

    HWND webviewWindow_;
    std::function<void(ShellEvent)> onEvent_;
    std::vector<std::u16string> paths_;  // of the drag over the window, none when it is not of files
};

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
        // The first of the page's answer and the patience's end runs `then`.
        auto run = firstCallOnly(std::move(then));
        if (!view_) {
            queue_(run);
            return;
        }
        // Scripts run in the order they were handed over: this one's
        // completion comes after every earlier one has run.
        auto completed = handler<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler, [run](HRESULT, LPCWSTR) {
                run();
                return S_OK;
            });
        if (FAILED(view_->ExecuteScript(L"0", completed.get()))) queue_(run);
        later_(patience, run);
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
    // The page asked to close its window: only the web view goes.
    void close() {
        alive_.store(false);
        if (dropWindow_) RevokeDragDrop(dropWindow_);
        dropWindow_ = nullptr;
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
    void releaseRuntime() {
        if (controller_) controller_->Close();
        controller_ = ComRef<ICoreWebView2Controller>();
        view_ = ComRef<ICoreWebView2>();
        environment_ = ComRef<ICoreWebView2Environment>();
        pending_.clear();
    }

    RECT bounds() const {
        RECT r{};
        if (controller_) controller_->get_Bounds(&r);
        return r;
    }

    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    Result<void> makeEnvironment(const WebviewOptions& o);
    // One attempt at the environment with its data in `folder` (the
    // runtime's default when empty); the runtime's answer.
    HRESULT environmentIn(CreateEnvironment createEnvironment, const std::wstring& folder,
                          ICoreWebView2EnvironmentOptions* options);
    Result<void> makeController();
    Result<void> applySettings(const WebviewOptions& o);
    void serveSchemes(std::vector<SchemeRegistration> schemes, bool https);
    void listen(WebviewOptions& o);
    Result<void> addScripts(const std::vector<std::string>& scripts);
    // Hands the reply of request `id` to the runtime.
    void answer(std::uint64_t id, HttpResponse reply);

    // A request waiting for its reply. Main thread only, like every object of the runtime.
    struct PendingRequest {
        ComRef<ICoreWebView2WebResourceRequestedEventArgs> args;
        ComRef<ICoreWebView2Deferral> deferral;
    };

    std::string label_;
    std::string windowLabel_;
    MainThreadQueue queue_;
    MainThreadLater later_;
    std::atomic<bool> alive_{true};      // false once the page closed it: scripts are refused
    HWND host_ = nullptr;                // the child window; main thread
    HWND dropWindow_ = nullptr;          // the window whose drop target is ours; main thread
    ComRef<FileDropTarget> dropTarget_;  // main thread
    bool shown_ = true;                  // what the controller was last told; main thread
    WebviewOptions options_;             // as given at creation; main thread
    std::vector<std::chrono::steady_clock::time_point> browserEnds_;  // within the last minute; main thread
    ComRef<ICoreWebView2Environment> environment_;
    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2> view_;
    std::map<std::uint64_t, PendingRequest> pending_;  // main thread
    std::uint64_t lastRequest_ = 0;                    // main thread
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
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

Result<void> WebView2Webview::makeEnvironment(const WebviewOptions& o) {
    const auto createEnvironment =
        libraryFunction<CreateEnvironment>(L"WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions", false);
    if (!createEnvironment) return fail("the WebView2 loader is missing");

    // The colour under the page from the very first paint: the runtime reads
    // it from this process's environment as it makes the controller (the
    // controller's own property comes only once it exists).
    if (o.backgroundColor) {
        const Color& c = *o.backgroundColor;
        wchar_t argb[16];
        swprintf(argb, 16, L"%02X%02X%02X%02X", c.alpha, c.red, c.green, c.blue);
        SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", argb);
    }
    ComRef<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions(wide(o.browserArguments), userLanguage()));
    const std::wstring folder = o.dataFolder ? o.dataFolder->wstring() : std::wstring();
    HRESULT result = environmentIn(createEnvironment, folder, options.get());
    // A data folder this user may not write: this run keeps its data in a
    // folder of its own under the user's temporary folder instead, and says so.
    if (result == E_ACCESSDENIED && o.dataFolder) {
        const std::filesystem::path instead = os().tempDir() / o.dataFolder->filename();
        std::fprintf(stderr,
                     "the web view's data folder %s cannot be written (access denied); this run keeps its data in %s\n",
                     exact(folder).c_str(), exact(instead.wstring()).c_str());
        std::fflush(stderr);
        result = environmentIn(createEnvironment, instead.wstring(), options.get());
    }
    if (result == E_ABORT) return fail("the application ended while the web view was being made");
    if (FAILED(result) || !environment_) return fail("cannot create the WebView2 environment: " + hresultText(result));
    return {};
}

HRESULT WebView2Webview::environmentIn(CreateEnvironment createEnvironment, const std::wstring& folder,
                                       ICoreWebView2EnvironmentOptions* options) {
    bool done = false;
    HRESULT result = E_FAIL;
    auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [&](HRESULT code, ICoreWebView2Environment* environment) {
            result = code;
            if (SUCCEEDED(code) && environment) {
                environment->AddRef();
                environment_ = ComRef<ICoreWebView2Environment>(environment);
            }
            done = true;
            return S_OK;
        });
    const HRESULT started =
        createEnvironment(nullptr, folder.empty() ? nullptr : folder.c_str(), options, completed.get());
    if (FAILED(started)) return started;
    if (!pumpUntil(done)) return E_ABORT;
    return FAILED(result) || environment_ ? result : E_FAIL;
}

Result<void> WebView2Webview::makeController() {
    bool done = false;
    HRESULT result = E_FAIL;
    auto completed = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [&](HRESULT code, ICoreWebView2Controller* controller) {
            result = code;
            if (SUCCEEDED(code) && controller) {
                controller->AddRef();
                controller_ = ComRef<ICoreWebView2Controller>(controller);
            }
            done = true;
            return S_OK;
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(host_, completed.get());
    if (FAILED(started)) return fail("cannot create the WebView2 controller: " + hresultText(started));
    if (!pumpUntil(done)) return fail("the application ended while the web view was being made");
    if (FAILED(result) || !controller_) return fail("cannot create the WebView2 controller: " + hresultText(result));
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
    // File drops belong to the application: the web view does not open them.
    if (auto controller4 = controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
        controller4->put_AllowExternalDrop(!o.fileDropsToApplication);
    return {};
}

void WebView2Webview::serveSchemes(std::vector<SchemeRegistration> schemes, bool https) {
    struct Served {
        std::string prefix;  // "http://<scheme>."
        std::string name;
        SchemeHandler handler;
    };
    auto served = std::make_shared<std::vector<Served>>();
    // Requests of service and shared workers too, where the runtime can say so:
    // the older filter sees only the documents'.
    auto view22 = view_.as<ICoreWebView2_22>(IID_ICoreWebView2_22);
    for (auto& scheme : schemes) {
        std::string prefix = std::string(https ? "https://" : "http://") + scheme.name + ".";
        const std::wstring pattern = wide(prefix + "*");
        if (view22)
            view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                pattern.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
        else
            view_->AddWebResourceRequestedFilter(pattern.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        served->push_back({std::move(prefix), std::move(scheme.name), std::move(scheme.handler)});
    }
    EventRegistrationToken token{};
    auto onRequest = handler<ICoreWebView2WebResourceRequestedEventHandler>(
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [self = weak_from_this(), served](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* raw) {
            auto webview = self.lock();
            if (!webview || !raw) return S_OK;
            raw->AddRef();
            ComRef<ICoreWebView2WebResourceRequestedEventArgs> args(raw);
            ComRef<ICoreWebView2WebResourceRequest> request;
            if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
            CoText uri, method;
            request->get_Uri(uri.put());
            request->get_Method(method.put());
            const std::string address = narrow(uri.view());
            const auto scheme = std::find_if(served->begin(), served->end(), [&](const Served& s) {
                return equalsIgnoringAsciiCase(std::string_view(address).substr(0, s.prefix.size()), s.prefix);
            });
            if (scheme == served->end()) return S_OK;  // not ours: the network's

            HttpRequest r;
            r.method = method.view().empty() ? "GET" : narrow(method.view());
            r.url = scheme->name + "://" + address.substr(scheme->prefix.size());
            ComRef<ICoreWebView2HttpRequestHeaders> headers;
            ComRef<ICoreWebView2HttpHeadersCollectionIterator> it;
            if (SUCCEEDED(request->get_Headers(headers.put())) && headers &&
                SUCCEEDED(headers->GetIterator(it.put())) && it) {
                BOOL has = FALSE;
                for (it->get_HasCurrentHeader(&has); has; it->MoveNext(&has)) {
                    CoText name, value;
                    if (SUCCEEDED(it->GetCurrentHeader(name.put(), value.put())))
                        r.headers.push_back({narrow(name.view()), narrow(value.view())});
                }
            }
            // The body is read only if the handler asks, while it runs here
            // (the request is held meanwhile).
            r.readBody = [request = request.get(),
                          get = r.method](std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
                if (get == "GET" || get == "HEAD") return std::vector<std::uint8_t>();
                ComRef<IStream> content;
                if (FAILED(request->get_Content(content.put()))) return std::nullopt;
                return readStream(content.get(), limit);
            };
            ComRef<ICoreWebView2Deferral> deferral;
            if (FAILED(args->GetDeferral(deferral.put())) || !deferral) return S_OK;
            // The runtime's objects stay on the main thread: the responder
            // carries only the request's number.
            const std::uint64_t id = ++webview->lastRequest_;
            webview->pending_.emplace(id, PendingRequest{args, deferral});
            HttpResponder respond = [self, queue = webview->queue_, id](HttpResponse reply) {
                auto shared = std::make_shared<HttpResponse>(std::move(reply));
                queue([self, id, shared] {
                    if (auto live = self.lock()) live->answer(id, std::move(*shared));
                });
            };
            scheme->handler(webview, std::move(r), std::move(respond));
            return S_OK;
        });
    view_->add_WebResourceRequested(onRequest.get(), &token);
}

void WebView2Webview::answer(std::uint64_t id, HttpResponse reply) {
    auto entry = pending_.find(id);
    if (entry == pending_.end()) return;  // the web view closed meanwhile
    const PendingRequest request = std::move(entry->second);
    pending_.erase(entry);
    // No reply (a dropped invocation): completing without a response would
    // send the request to the network, so it gets one the page's fetch treats
    // as a failed load: no body, and no header that lets the page read it.
    if (reply.status == HttpResponse::kNoReply) {
        ComRef<ICoreWebView2WebResourceResponse> refused;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"", refused.put())))
            request.args->put_Response(refused.get());
        request.deferral->Complete();
        return;
    }
    std::shared_ptr<BodyStream> body =
        reply.stream ? std::move(reply.stream) : std::make_shared<BufferBody>(std::move(reply.body));
    ComRef<IStream> stream(new ReplyStream(std::move(body)));
    ComRef<ICoreWebView2WebResourceResponse> response;
    const std::wstring reason = wide(reasonPhrase(reply.status));
    if (SUCCEEDED(environment_->CreateWebResourceResponse(stream.get(), reply.status, reason.c_str(),
                                                          headerBlock(reply.headers).c_str(), response.put())))
        request.args->put_Response(response.get());
    request.deferral->Complete();
}

void WebView2Webview::listen(WebviewOptions& o) {
    EventRegistrationToken token{};
    auto weak = weak_from_this();

    auto onMessage = handler<ICoreWebView2WebMessageReceivedEventHandler>(
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [weak, deliver = std::move(o.onMessage)](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto webview = weak.lock();
            if (!webview || !args || !deliver) return S_OK;
            CoText text, source;
            if (FAILED(args->TryGetWebMessageAsString(text.put()))) return S_OK;  // not a string
            args->get_Source(source.put());
            deliver(webview, narrow(source.view()), narrow(text.view()));
            return S_OK;
        });
    view_->add_WebMessageReceived(onMessage.get(), &token);

    // window.open and links to a new browsing context open nothing.
    auto onNewWindow = handler<ICoreWebView2NewWindowRequestedEventHandler>(
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (args) args->put_Handled(TRUE);
            return S_OK;
        });
    view_->add_NewWindowRequested(onNewWindow.get(), &token);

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

    // A new document: the old page's state goes.
    auto onContent = handler<ICoreWebView2ContentLoadingEventHandler>(
        IID_ICoreWebView2ContentLoadingEventHandler, [gone = std::move(o.onPageGone)](ICoreWebView2*, auto*) {
            if (gone) gone();
            return S_OK;
        });
    view_->add_ContentLoading(onContent.get(), &token);

    auto onStarting = handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [tell = o.onEvent](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            CoText uri;
            if (tell && args && SUCCEEDED(args->get_Uri(uri.put())))
                tell(ShellEvent::withText(ShellEvent::Kind::LoadStarted, narrow(uri.view())));
            return S_OK;
        });
    view_->add_NavigationStarting(onStarting.get(), &token);

    auto onLoaded = handler<ICoreWebView2NavigationCompletedEventHandler>(
        IID_ICoreWebView2NavigationCompletedEventHandler,
        [weak, loaded = std::move(o.onPageLoaded), tell = o.onEvent](ICoreWebView2*, auto*) {
            if (auto webview = weak.lock(); webview && tell)
                tell(ShellEvent::withText(ShellEvent::Kind::LoadFinished, webview->url()));
            if (loaded) loaded();
            return S_OK;
        });
    view_->add_NavigationCompleted(onLoaded.get(), &token);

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
    // The document title is not followed: the window keeps its own.
}

// The scripts run at each document's creation, registered (every completion
// in) before the first navigation.
Result<void> WebView2Webview::addScripts(const std::vector<std::string>& scripts) {
    std::size_t pending = scripts.size();
    HRESULT failure = S_OK;
    bool done = pending == 0;
    for (const auto& script : scripts) {
        auto completed = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [&](HRESULT code, LPCWSTR) {
                if (FAILED(code)) failure = code;
                done = --pending == 0;
                return S_OK;
            });
        // The runtime runs these in every frame; the bridge and its key are the top document's only.
        const std::string topOnly = "(function () {\nif (window !== window.top) return\n" + script + "\n})()";
        const HRESULT started = view_->AddScriptToExecuteOnDocumentCreated(wide(topOnly).c_str(), completed.get());
        if (FAILED(started)) return fail("cannot add a page script: " + hresultText(started));
    }
    if (!pumpUntil(done)) return fail("the application ended while the web view was being made");
    if (FAILED(failure)) return fail("cannot add a page script: " + hresultText(failure));
    return {};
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
    // Drags from other applications: external drops are off in the
    // controller, and the window's drop target tells the application.
    if (options_.fileDropsToApplication) {
        dropTarget_ = ComRef<FileDropTarget>(new FileDropTarget(host_, options_.onEvent));
        const HRESULT taken = RegisterDragDrop(parent, dropTarget_.get());
        if (FAILED(taken)) return fail("cannot take file drops on the window: " + hresultText(taken));
        dropWindow_ = parent;
    }
    if (GetForegroundWindow() == parent) takeFocus();
    return {};
}

Result<void> WebView2Webview::build() {
    WebviewOptions o = options_;
    TRY(makeEnvironment(o));
    TRY(makeController());
    SetWindowLongPtrW(host_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    fitTo(host_);
    controller_->put_IsVisible(shown_);
    TRY(applySettings(o));
    serveSchemes(std::move(o.schemes), o.useHttpsScheme);
    listen(o);
    TRY(addScripts(o.initScripts));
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
