// A stand-in for Microsoft's WebView2 loader and runtime, built with the
// Windows tests and never shipped. Beside solvane.exe it answers the runtime
// check and makes in-process stand-ins of the environment, the controller,
// the web view and its settings, the web-resource requests and responses and
// the deferrals, on the SDK's own interface definitions. It renders nothing.
//
// It records what the client asks of it (the environment's options, the
// settings, the scripts, the filters, the navigations, the bounds) and lets
// a test act as the page through a loopback control channel: one JSON object
// per line in, one per line out (see control() for the operations). The
// channel's port is written to the file named by SOLVANE_TEST_RUNTIME_PORT_FILE.
//
// Threading: as in the real runtime, every event and completion is raised on
// the thread that created the environment (the client's main thread), from
// its message loop; the control channel runs on a thread of its own and
// hands each operation to the main thread. A response's stream is read on the
// control thread, as the runtime reads it on one of its own.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h
#include <psapi.h>
#include <shlwapi.h>
#include <windows.h>
// windows.h before these
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// A COM object is deleted by its own Release, never through an interface.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#include "platform/win32/win32.com.h"
#include "webview2_stubs.h"

using Json = nlohmann::ordered_json;
using solvane::platform::win32::ComObject;

namespace {

// Two exported functions play the loader: one gives this version, the other notes the client's
// options, opens the control channel and posts an environment, from which the client makes a
// controller with its web view. What the client then calls goes into one shared JSON record. A
// test's operation comes the other way: a socket thread parses a line, onMain posts it to a
// message-only window, the web view raises the event, and a future carries the result back. A
// request also waits for its deferral before the response is read. The main thread must keep
// pumping messages for these waits to end.
constexpr wchar_t kVersion[] = L"131.0.2903.40 (test runtime)";

// ---- text ------------------------------------------------------------------------------

std::string utf8(std::wstring_view text) {
    // The conversion calls below refuse a length of zero, so empty text is answered before them.
    if (text.empty()) return {};
    // The first call has no buffer and returns the size needed, the second fills exactly that many
    // bytes. The length is passed, so no terminating zero is counted: the single unit U+00E9 gives
    // n = 2.
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The way back, with the same two calls. Here n counts UTF-16 units, so the four bytes of U+1F600
// give n = 2, a surrogate pair.
std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Null becomes empty text. The explicit view picks the overload above; passing the pointer on as
// it is would call this function again without end.
std::string utf8(LPCWSTR text) {
    return text ? utf8(std::wstring_view(text)) : std::string();
}

// Hands a getter's text to its caller as UTF-16. The code here that reads such a text frees it
// with CoTaskMemFree.
HRESULT copyOut(std::string_view text, LPWSTR* out) {
    return solvane::platform::win32::coTaskText(wide(text), out);
}

// The runtime's filter match: '*' stands for any text.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        // The star tries each length it could cover, from nothing to all the text. For "*b" on
        // "ab", i = 0 leaves "b" against "ab" and fails, i = 1 leaves "b" against "b" and matches.
        // The bound includes text.size(), which lets a star at the end match an empty rest.
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (wildcardMatch(pattern.substr(1), text.substr(i))) return true;
        return false;
    }
    // Other characters, '?' among them, match just themselves, case included. The empty test comes
    // first because front() may not be called on an empty view.
    return !text.empty() && pattern.front() == text.front() && wildcardMatch(pattern.substr(1), text.substr(1));
}

// ---- COM objects -----------------------------------------------------------------------

template <typename T>
T* addRef(T* p) {
    // Null passes through, and the pointer is returned, so an out parameter or a member can take
    // its own reference in one expression.
    if (p) p->AddRef();
    return p;
}

// The handlers of one event, by token.
template <typename Handler>
class Event {
public:
    // Tokens count up from 1 and are not reused after a removal, so an old token cannot take out a
    // later handler. The map holds one reference on each handler until remove() gives it back.
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token) return E_POINTER;
        token->value = ++next_;
        handlers_[token->value] = addRef(handler);
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        // An unknown token, or one already removed, changes nothing and still reports success.
        auto it = handlers_.find(token.value);
        if (it != handlers_.end()) {
            it->second->Release();
            handlers_.erase(it);
        }
        return S_OK;
    }
    template <typename Sender, typename Args>
    void raise(Sender* sender, Args* args) {
        // The loop walks a copy because a handler may add or remove handlers of this same event
        // while it runs, which would upset an iteration over the member map. One added during a
        // raise is first called by the next raise.
        auto copy = handlers_;
        for (auto& [token, handler] : copy) handler->Invoke(sender, args);
    }
    std::size_t size() const { return handlers_.size(); }

private:
    std::int64_t next_ = 0;
    std::map<std::int64_t, Handler*> handlers_;
};

// ---- the state of the runtime ----------------------------------------------------------

class WebView;
class Controller;

struct Runtime {
    DWORD mainThread = 0;
    HWND poster = nullptr;  // message-only window of the main thread: the hand-off target
    std::mutex mutex;       // guards record and executed: the control thread reads them
    Json record = Json::object();
    std::vector<std::string> executed;  // scripts the client evaluated, in order
    WebView* view = nullptr;            // main thread
    Controller* controller = nullptr;   // main thread
    HWND host = nullptr, root = nullptr;
    // Loads fail with this WebErrorStatus (the runtime shows its error page);
    // 0: they succeed. Set by the control channel.
    std::atomic<int> failLoads{0};
};
Runtime runtime;

// In the range Windows leaves to applications, so it cannot be mistaken for a system message.
constexpr UINT kRun = WM_APP + 7;

// Runs `task` from the main thread's message loop, later; never at once.
void post(std::function<void()> task) {
    // The task goes to the heap because it must outlive this call; its pointer travels in lparam
    // and posterProcedure takes it over. Posted messages keep their order, so completions arrive
    // in the order of the calls that caused them.
    PostMessageW(runtime.poster, kRun, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

// Runs `task` from the main thread's message loop after `ms` milliseconds.
void postAfter(int ms, std::function<void()> task) {
    std::thread([ms, task = std::move(task)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        post(std::move(task));
    }).detach();
}

LRESULT CALLBACK posterProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRun) {
        // Ownership is taken before the call, so the task is freed on each way out of this block.
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
        (*task)();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Runs `change` with the mutex held. The mutex is not recursive, so a change must not call note()
// again or anything that does, such as onMainThread() on a wrong thread.
void note(const std::function<void(Json&)>& change) {
    std::lock_guard lock(runtime.mutex);
    change(runtime.record);
}

// The runtime's objects belong to the thread that made the environment: a
// call from another thread fails, as the real runtime's does, and is recorded.
bool onMainThread(const char* call) {
    if (GetCurrentThreadId() == runtime.mainThread) return true;
    // The list holds one entry per refused call, in order, so a test can see which call came from
    // the wrong thread and how often.
    note([call](Json& r) { r["offMainThread"].push_back(call); });
    return false;
}

// ---- settings, deferral, request, response, event arguments ----------------------------

class Settings final : public ComObject<StubICoreWebView2Settings6> {
public:
    // Each newer settings interface derives from the one before, so this one object answers for
    // all six ids.
    Settings()
        : ComObject({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                     &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6}) {}
// Makes a setter and getter pair that keep their value in the shared record, under the setting's
// own name, and not in a member. A setting the client has not touched reads as TRUE and is absent
// from the record, so a test can tell "left alone" from "set to true".
#define SETTING(Name)                                                  \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {        \
        note([&](Json& r) { r["settings"][#Name] = value != FALSE; }); \
        return S_OK;                                                   \
    }                                                                  \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {       \
        std::lock_guard lock(runtime.mutex);                           \
        const Json& s = runtime.record["settings"];                    \
        *value = s.contains(#Name) ? s[#Name].get<bool>() : TRUE;      \
        return S_OK;                                                   \
    }
    SETTING(IsScriptEnabled)
    SETTING(IsWebMessageEnabled)
    SETTING(AreDefaultScriptDialogsEnabled)
    SETTING(IsStatusBarEnabled)
    SETTING(AreDevToolsEnabled)
    SETTING(AreDefaultContextMenusEnabled)
    SETTING(IsZoomControlEnabled)
    SETTING(IsBuiltInErrorPageEnabled)
    SETTING(AreBrowserAcceleratorKeysEnabled)
    SETTING(IsPasswordAutosaveEnabled)
    SETTING(IsGeneralAutofillEnabled)
    SETTING(IsPinchZoomEnabled)
    SETTING(IsSwipeNavigationEnabled)
#undef SETTING
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
        // Stands as text among the booleans in the same record; a null value is noted as empty
        // text.
        note([&](Json& r) { r["settings"]["UserAgent"] = utf8(value); });
        return S_OK;
    }
};

// Completion is seen by the control thread waiting for a reply.
// A deferral released without Complete() leaves the request unanswered.
struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool complete = false, abandoned = false;
    // The flag changes under the mutex and the waiter tests it under the same mutex, so a
    // completion that comes before wait() is seen at once instead of being lost.
    void set() {
        std::lock_guard lock(mutex);
        complete = true;
        done.notify_all();
    }
    // Runs when a deferral is destroyed, after a normal Complete() as well. The test on `complete`
    // keeps the usual order, Complete then Release, from being reported as abandoned.
    void abandon() {
        std::lock_guard lock(mutex);
        abandoned = !complete;
        done.notify_all();
    }
    // True once the request was completed or abandoned, false when the time ran out. The caller
    // looks at `abandoned` to tell the first two apart.
    bool wait(int seconds) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(seconds), [&] { return complete || abandoned; });
    }
};

class Deferral final : public ComObject<StubICoreWebView2Deferral> {
public:
    // The state is shared, not owned: the control thread still reads it after the client has
    // released its deferral.
    explicit Deferral(std::shared_ptr<Completion> completion)
        : ComObject({&IID_ICoreWebView2Deferral}), completion_(std::move(completion)) {}
    // The last Release gives the signal, so a client that forgets a deferral wakes the waiting
    // thread instead of leaving it to the timeout.
    ~Deferral() override { completion_->abandon(); }
    HRESULT STDMETHODCALLTYPE Complete() override {
        // A completion from a worker thread is refused and signals nothing, so the request stays
        // open until a call comes from the right thread or the deferral goes.
        if (!onMainThread("Deferral::Complete")) return RPC_E_WRONG_THREAD;
        completion_->set();
        return S_OK;
    }

private:
    std::shared_ptr<Completion> completion_;
};

class HeaderIterator final : public ComObject<StubICoreWebView2HttpHeadersCollectionIterator> {
public:
    // Works on a copy of the headers, so it stays valid after the request and its header object
    // are gone.
    explicit HeaderIterator(std::vector<std::pair<std::string, std::string>> headers)
        : ComObject({&IID_ICoreWebView2HttpHeadersCollectionIterator}), headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        // Past the end, or with no headers at all, there is nothing current; neither out parameter
        // is written.
        if (at_ >= headers_.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
        copyOut(headers_[at_].first, name);
        return copyOut(headers_[at_].second, value);
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
        *has = at_ < headers_.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
        // The position stops at the size, so further calls at the end keep answering "no more".
        // With two headers at_ goes 0, 1, 2, and the answers are yes, then no.
        if (at_ < headers_.size()) ++at_;
        *has = at_ < headers_.size();
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> headers_;
    std::size_t at_ = 0;
};

class RequestHeaders final : public ComObject<StubICoreWebView2HttpRequestHeaders> {
public:
    explicit RequestHeaders(std::vector<std::pair<std::string, std::string>> headers)
        : ComObject({&IID_ICoreWebView2HttpRequestHeaders}), headers_(std::move(headers)) {}
    // A new iterator for each call, starting at the first header, so two readers do not move each
    // other.
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(headers_);
        return S_OK;
    }

private:
    std::vector<std::pair<std::string, std::string>> headers_;
};

class Request final : public ComObject<StubICoreWebView2WebResourceRequest> {
public:
    // Takes its parts by value and moves them in. An absent body stays apart from an empty one
    // through the optional.
    Request(std::string uri, std::string method, std::vector<std::pair<std::string, std::string>> headers,
            std::optional<std::string> body)
        : ComObject({&IID_ICoreWebView2WebResourceRequest}),
          uri_(std::move(uri)),
          method_(std::move(method)),
          headers_(std::move(headers)),
          body_(std::move(body)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return copyOut(uri_, out); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return copyOut(method_, out); }
    // Each call makes a fresh stream over a copy of the body, so a second reader starts at the
    // first byte again. Without a body the call succeeds and gives a null stream.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        *out = body_ ? SHCreateMemStream(reinterpret_cast<const BYTE*>(body_->data()), static_cast<UINT>(body_->size()))
                     : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
        *out = new RequestHeaders(headers_);
        return S_OK;
    }

private:
    std::string uri_, method_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<std::string> body_;
};

class Response final : public ComObject<StubICoreWebView2WebResourceResponse> {
public:
    // Takes a reference of its own on the client's stream, which is read after the event handler
    // has returned. Null content is allowed, as for a reply without a body.
    Response(IStream* content, int status, std::string reason, std::string headers)
        : ComObject({&IID_ICoreWebView2WebResourceResponse}),
          content_(addRef(content)),
          status_(status),
          reason_(std::move(reason)),
          headers_(std::move(headers)) {}
    ~Response() override {
        if (content_) content_->Release();
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
        *out = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return copyOut(reason_, out); }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        *out = addRef(content_);
        return S_OK;
    }
    // The header block just as the client passed it, apart from the change to UTF-8; it is not
    // parsed, so tests compare the raw text.
    const std::string& headerText() const { return headers_; }

private:
    IStream* content_;
    int status_;
    std::string reason_, headers_;
};

class RequestArgs final : public ComObject<StubICoreWebView2WebResourceRequestedEventArgs> {
public:
    // Takes over the caller's reference on the request: no addRef here, one Release in the
    // destructor.
    RequestArgs(Request* request, std::shared_ptr<Completion> completion)
        : ComObject({&IID_ICoreWebView2WebResourceRequestedEventArgs}),
          request_(request),
          completion_(std::move(completion)) {}
    ~RequestArgs() override {
        request_->Release();
        if (response_) response_->Release();
    }
    // As COM asks, a pointer handed out carries a reference for the receiver; get_Response below
    // does the same and gives null while no response is set.
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        *out = addRef(request_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        *out = addRef(response_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        if (!onMainThread("put_Response")) return RPC_E_WRONG_THREAD;
        if (response_) response_->Release();
        // The cast relies on the response coming from CreateWebResourceResponse below, which makes
        // this class. request() needs the concrete type to reach headerText().
        response_ = static_cast<Response*>(addRef(response));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
        // Tells request() that the answer may come after the handlers have returned, so it waits
        // for the completion rather than signalling it itself.
        deferred_ = true;
        *out = new Deferral(completion_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
        return S_OK;
    }
    bool deferred() const { return deferred_; }
    // Borrowed, with no reference added: usable for as long as the arguments live.
    Response* response() const { return response_; }

private:
    Request* request_;
    Response* response_ = nullptr;
    std::shared_ptr<Completion> completion_;
    bool deferred_ = false;
};

// A File object a page posts along with a message: the file's own path.
class FileObject final : public ComObject<StubICoreWebView2File> {
public:
    explicit FileObject(std::wstring path) : ComObject({&IID_ICoreWebView2File}), path_(std::move(path)) {}
    HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* out) override {
        return solvane::platform::win32::coTaskText(path_, out);
    }

private:
    std::wstring path_;
};

class ObjectCollection final : public ComObject<StubICoreWebView2ObjectCollectionView> {
public:
    explicit ObjectCollection(const std::vector<std::wstring>& paths)
        : ComObject({&IID_ICoreWebView2ObjectCollectionView}) {
        for (const auto& path : paths) objects_.push_back(new FileObject(path));
    }
    ~ObjectCollection() override {
        for (auto* object : objects_) object->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* out) override {
        *out = static_cast<UINT32>(objects_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** out) override {
        if (index >= objects_.size()) return E_INVALIDARG;
        *out = addRef(static_cast<IUnknown*>(objects_[index]));
        return S_OK;
    }

private:
    std::vector<FileObject*> objects_;
};

// A message the page posted, with the File objects it posted along
// (postMessageWithAdditionalObjects), if any.
class MessageArgs final : public ComObject<StubICoreWebView2WebMessageReceivedEventArgs2> {
public:
    MessageArgs(std::string source, std::string text, std::vector<std::wstring> files = {})
        : ComObject({&IID_ICoreWebView2WebMessageReceivedEventArgs, &IID_ICoreWebView2WebMessageReceivedEventArgs2}),
          source_(std::move(source)),
          text_(std::move(text)),
          files_(std::move(files)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return copyOut(source_, out); }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override { return copyOut(text_, out); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return copyOut(Json(text_).dump(), out); }
    HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** out) override {
        *out = new ObjectCollection(files_);
        return S_OK;
    }

private:
    std::string source_, text_;
    std::vector<std::wstring> files_;
};

class NewWindowArgs final : public ComObject<StubICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::string uri)
        : ComObject({&IID_ICoreWebView2NewWindowRequestedEventArgs}), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return copyOut(uri_, out); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
        windowGiven_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        *out = TRUE;
        return S_OK;
    }
    // Public because newWindow() reads them once the handlers have run: whether the client took
    // the request over, and whether it supplied a window.
    BOOL handled_ = FALSE;
    bool windowGiven_ = false;

private:
    std::string uri_;
};

class ContentArgs final : public ComObject<StubICoreWebView2ContentLoadingEventArgs> {
public:
    explicit ContentArgs(bool errorPage) : ComObject({&IID_ICoreWebView2ContentLoadingEventArgs}), error_(errorPage) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override {
        *out = error_ ? TRUE : FALSE;
        return S_OK;
    }

private:
    bool error_;
};

// Carries the new address, since get_Source still gives the old one while this event is raised.
class StartingArgs final : public ComObject<StubICoreWebView2NavigationStartingEventArgs> {
public:
    explicit StartingArgs(std::string uri)
        : ComObject({&IID_ICoreWebView2NavigationStartingEventArgs}), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return copyOut(uri_, out); }

private:
    std::string uri_;
};

class CompletedArgs final : public ComObject<StubICoreWebView2NavigationCompletedEventArgs> {
public:
    explicit CompletedArgs(int failure)
        : ComObject({&IID_ICoreWebView2NavigationCompletedEventArgs}), failure_(failure) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
        *out = failure_ == 0 ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
        *out = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(failure_);
        return S_OK;
    }

private:
    int failure_;
};

// Passes on the kind that the test chose.
class ProcessFailedArgs final : public ComObject<StubICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
        : ComObject({&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
        *out = kind_;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---- the web view, the controller, the environment -------------------------------------

class WebView final : public ComObject<StubICoreWebView2_22> {
public:
    // The settings object is made once and lives as long as the view, so each get_Settings call
    // gives the same one.
    WebView() : ComObject({&IID_ICoreWebView2, &IID_ICoreWebView2_22}), settings_(new Settings) {}
    ~WebView() override { settings_->Release(); }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        *out = addRef(settings_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return copyOut(source_, out); }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override { return copyOut(title_, out); }

    // A navigation, recorded with the scripts registered before it.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        if (!onMainThread("Navigate")) return RPC_E_WRONG_THREAD;
        const std::string url = utf8(uri);
        // The count lets a test prove the order of calls: two scripts added before the navigation
        // give scriptsBefore 2, and one added too late does not count.
        note([&](Json& r) { r["navigations"].push_back({{"url", url}, {"scriptsBefore", r["scripts"].size()}}); });
        loadLater(url);
        return S_OK;
    }

    // A reload: the same document again.
    HRESULT STDMETHODCALLTYPE Reload() override {
        if (!onMainThread("Reload")) return RPC_E_WRONG_THREAD;
        note([](Json& r) { r["reloads"] = r.value("reloads", 0) + 1; });
        // source_ changes while a load runs, not when Navigate is called. A Reload straight after
        // Navigate therefore repeats the document that was there before it.
        loadLater(source_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        if (!onMainThread("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
        std::string id;
        // The id is the script's place in the list, counted from 1, and is taken under the same
        // lock that appends the script.
        note([&](Json& r) {
            r["scripts"].push_back(utf8(script));
            id = std::to_string(r["scripts"].size());
        });
        if (handler) {
            // The reference keeps the handler alive until the posted task has called it. Calling
            // it here would complete before the client's own call returned.
            addRef(handler);
            post([handler, id] {
                handler->Invoke(S_OK, wide(id).c_str());
                handler->Release();
            });
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        if (!onMainThread("ExecuteScript")) return RPC_E_WRONG_THREAD;
        {
            // The script is kept, not run, and the handler is told "null", the JSON for a script
            // without a result. The list has its own field so the "executed" operation can return
            // a part of it.
            std::lock_guard lock(runtime.mutex);
            runtime.executed.push_back(utf8(script));
        }
        if (handler) {
            addRef(handler);
            post([handler] {
                handler->Invoke(S_OK, L"null");
                handler->Release();
            });
        }
        return S_OK;
    }

    // This runtime has the filter with source kinds: the older call, which
    // sees only the documents' requests, is refused (and recorded).
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        note([&](Json& r) { r["olderFilters"].push_back(utf8(uri)); });
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                                                        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        if (!onMainThread("AddWebResourceRequestedFilterWithRequestSourceKinds")) return RPC_E_WRONG_THREAD;
        // Kept in the view for matching as well as noted: request() reads filters_ on the main
        // thread without the mutex, while the record is for the test.
        filters_.push_back({utf8(uri), static_cast<unsigned>(kinds)});
        note([&](Json& r) {
            r["filters"].push_back({{"uri", utf8(uri)},
                                    {"context", static_cast<int>(context)},
                                    {"sourceKinds", static_cast<unsigned>(kinds)}});
        });
        return S_OK;
    }

// Makes the add and remove pair for one event, forwarding to the member called Name with an
// underscore, so each use needs such an Event below. The "subscribed" mark is set on adding and
// stays after a removal.
#define EVENT(Name, Handler)                                                                         \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
        note([](Json& r) { r["subscribed"][#Name] = true; });                                        \
        return Name##_.add(handler, token);                                                          \
    }                                                                                                \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
        return Name##_.remove(token);                                                                \
    }
    EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
    EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
    EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
    EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
    EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
    EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
#undef EVENT

    // ---- what the test does as the page (main thread)
    // Raises a request when a filter takes it; returns its arguments (null when
    // no filter matched: the request went to the network).
    RequestArgs* request(Request* request, std::shared_ptr<Completion> completion, unsigned sourceKind) {
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        const std::string address = utf8(uri);
        CoTaskMemFree(uri);
        bool filtered = false;
        for (const auto& [pattern, kinds] : filters_)
            filtered = filtered || ((kinds & sourceKind) != 0 && wildcardMatch(pattern, address));
        if (!filtered) {
            request->Release();
            return nullptr;
        }
        auto* args = new RequestArgs(request, std::move(completion));
        WebResourceRequested_.raise(static_cast<ICoreWebView2*>(this), args);
        return args;
    }
    void message(const std::string& source, const std::string& text, std::vector<std::wstring> files = {}) {
        MessageArgs* args = new MessageArgs(source, text, std::move(files));
        WebMessageReceived_.raise(static_cast<ICoreWebView2*>(this), args);
        args->Release();
    }
    Json newWindow(const std::string& uri) {
        NewWindowArgs* args = new NewWindowArgs(uri);
        NewWindowRequested_.raise(static_cast<ICoreWebView2*>(this), args);
        Json out{{"handled", args->handled_ != FALSE}, {"windowGiven", args->windowGiven_}};
        args->Release();
        return out;
    }
    Json title(const std::string& title) {
        title_ = title;
        DocumentTitleChanged_.raise(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
        return {{"listeners", DocumentTitleChanged_.size()}};
    }
    void close() {
        WindowCloseRequested_.raise(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
    }
    // One of its processes ended (or hangs), as the runtime reports it.
    void processFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        ProcessFailedArgs* args = new ProcessFailedArgs(kind);
        ProcessFailed_.raise(static_cast<ICoreWebView2*>(this), args);
        args->Release();
    }

private:
    // A document of `url` loads: its content, then its completion, each
    // raised later from the message loop.
    // The three events come apart, as over a network: the page's content
    // some time after the start, its end some time after that (a failed
    // load shows the runtime's error page, and its end says so).
    void loadLater(const std::string& url) {
        addRef(this);
        const int failure = runtime.failLoads.load();
        note([&](Json& r) { r["loads"].push_back({{"url", url}, {"failure", failure}}); });
        post([this, url] {
            StartingArgs* starting = new StartingArgs(url);
            NavigationStarting_.raise(static_cast<ICoreWebView2*>(this), starting);
            starting->Release();
            source_ = url;
        });
        postAfter(40, [this, failure] {
            ContentArgs* content = new ContentArgs(failure != 0);
            ContentLoading_.raise(static_cast<ICoreWebView2*>(this), content);
            content->Release();
        });
        postAfter(80, [this, failure] {
            CompletedArgs* completed = new CompletedArgs(failure);
            NavigationCompleted_.raise(static_cast<ICoreWebView2*>(this), completed);
            completed->Release();
            note([](Json& r) { r["loadsCompleted"] = r.value("loadsCompleted", 0) + 1; });
            Release();
        });
    }

    Settings* settings_;
    std::string source_ = "about:blank", title_;
    std::vector<std::pair<std::string, unsigned>> filters_;  // pattern, request source kinds
    Event<ICoreWebView2WebResourceRequestedEventHandler> WebResourceRequested_;
    Event<ICoreWebView2WebMessageReceivedEventHandler> WebMessageReceived_;
    Event<ICoreWebView2NewWindowRequestedEventHandler> NewWindowRequested_;
    Event<ICoreWebView2WindowCloseRequestedEventHandler> WindowCloseRequested_;
    Event<ICoreWebView2DocumentTitleChangedEventHandler> DocumentTitleChanged_;
    Event<ICoreWebView2ContentLoadingEventHandler> ContentLoading_;
    Event<ICoreWebView2NavigationCompletedEventHandler> NavigationCompleted_;
    Event<ICoreWebView2NavigationStartingEventHandler> NavigationStarting_;
    Event<ICoreWebView2ProcessFailedEventHandler> ProcessFailed_;
};

// ---- the runtime's own window over the web view's bounds, as in windowed hosting

// The drop target of that window, which Windows finds under the pointer in
// a drag from another application: refused while external drops are off;
// otherwise handed to the page as its drag events (recorded in "pageDrags":
// type, position in the window's pixels, whether it carries files, and the
// files' paths at the drop, when the page may read them).
class RuntimeDropTarget final : public ComObject<IDropTarget> {
public:
    RuntimeDropTarget(HWND window, const BOOL* allowed)
        : ComObject({&IID_IDropTarget}), window_(window), allowed_(allowed) {}
    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
        files_ = hasFiles(data);
        last_ = {-1, -1};
        return page("dragenter", point, effect);
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL point, DWORD* effect) override {
        return page("dragover", point, effect);
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override {
        if (*allowed_) note([](Json& r) { r["pageDrags"].push_back({{"type", "dragleave"}}); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
        dropped_ = paths(data);
        return page("drop", point, effect);
    }

private:
    HRESULT page(const char* type, POINTL point, DWORD* effect) {
        if (!effect) return E_INVALIDARG;
        if (!*allowed_) {
            note([](Json& r) { r["refusedDrags"] = r.value("refusedDrags", 0) + 1; });
            *effect = DROPEFFECT_NONE;
            return S_OK;
        }
        POINT p{point.x, point.y};
        ScreenToClient(window_, &p);
        const bool drop = std::strcmp(type, "drop") == 0;
        if (drop || p.x != last_.x || p.y != last_.y || std::strcmp(type, "dragover") != 0) {
            last_ = p;
            Json event{{"type", type}, {"x", p.x}, {"y", p.y}, {"files", files_}};
            if (drop) {
                Json names = Json::array();
                for (const auto& path : dropped_) names.push_back(utf8(path));
                event["paths"] = names;
            }
            note([&](Json& r) { r["pageDrags"].push_back(event); });
        }
        *effect = DROPEFFECT_COPY;  // (what the page answers is not modelled)
        return S_OK;
    }
    static bool hasFiles(IDataObject* data) {
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        return data && data->QueryGetData(&format) == S_OK;
    }
    static std::vector<std::wstring> paths(IDataObject* data) {
        std::vector<std::wstring> out;
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (!data || FAILED(data->GetData(&format, &medium))) return out;
        auto drop = static_cast<HDROP>(medium.hGlobal);
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            std::wstring path(DragQueryFileW(drop, i, nullptr, 0), L'\0');
            DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size() + 1));
            out.push_back(std::move(path));
        }
        ReleaseStgMedium(&medium);
        return out;
    }

    HWND window_;
    const BOOL* allowed_;
    bool files_ = false;
    POINT last_{-1, -1};
    std::vector<std::wstring> dropped_;
};

LRESULT CALLBACK runtimeWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

// The window, over the whole of `parent` until bounds are given.
HWND makeRuntimeWindow(HWND parent) {
    static const bool registered = [] {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = runtimeWindowProcedure;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = L"TestRuntimeWidget";
        return RegisterClassExW(&c) != 0;
    }();
    if (!registered) return nullptr;
    RECT r{};
    GetClientRect(parent, &r);
    return CreateWindowExW(0, L"TestRuntimeWidget", L"", WS_CHILD | WS_VISIBLE, 0, 0, r.right, r.bottom, parent,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

class Controller final : public ComObject<StubICoreWebView2Controller4> {
public:
    explicit Controller(HWND parent)
        : ComObject({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2, &IID_ICoreWebView2Controller3,
                     &IID_ICoreWebView2Controller4}),
          parent_(parent),
          view_(new WebView),
          window_(makeRuntimeWindow(parent)) {
        if (window_) {
            dropTarget_ = new RuntimeDropTarget(window_, &allowExternalDrop_);
            RegisterDragDrop(window_, dropTarget_);
        }
    }
    ~Controller() override {
        endWindow();
        view_->Release();
    }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        *out = addRef(static_cast<ICoreWebView2*>(view_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        if (!onMainThread("put_Bounds")) return RPC_E_WRONG_THREAD;
        bounds_ = bounds;
        if (window_)
            MoveWindow(window_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, FALSE);
        note([&](Json& r) { r["controller"]["bounds"] = {bounds.left, bounds.top, bounds.right, bounds.bottom}; });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
        *out = bounds_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        if (!onMainThread("put_IsVisible")) return RPC_E_WRONG_THREAD;
        note([&](Json& r) {
            r["controller"]["visible"] = visible != FALSE;
            r["controller"]["visibility"].push_back(visible != FALSE);
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        if (!onMainThread("MoveFocus")) return RPC_E_WRONG_THREAD;
        note([&](Json& r) { r["controller"]["focusMoves"].push_back(static_cast<int>(reason)); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        if (!onMainThread("NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
        note([](Json& r) {
            auto& moved = r["controller"]["parentMoved"];
            moved = moved.is_number() ? moved.get<int>() + 1 : 1;
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
        *out = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        // (The runtime's own windows go with it: closed after its window, it
        // has already been torn down under it.)
        const bool windowAlive = IsWindow(parent_) != FALSE;
        note([&](Json& r) {
            r["controller"]["closed"] = true;
            r["controller"]["closedWithItsWindow"] = windowAlive;
        });
        endWindow();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
        note([&](Json& r) { r["controller"]["background"] = {c.R, c.G, c.B, c.A}; });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
        allowExternalDrop_ = allow;
        note([&](Json& r) { r["controller"]["allowExternalDrop"] = allow != FALSE; });
        return S_OK;
    }
    WebView* view() const { return view_; }

private:
    void endWindow() {
        if (!window_) return;
        RevokeDragDrop(window_);
        dropTarget_->Release();
        if (IsWindow(window_)) DestroyWindow(window_);
        window_ = nullptr;
    }

    HWND parent_;
    WebView* view_;
    RECT bounds_{};
    BOOL allowExternalDrop_ = TRUE;  // the runtime's default
    HWND window_ = nullptr;          // the runtime's own, over the bounds
    RuntimeDropTarget* dropTarget_ = nullptr;
};

class Environment final : public ComObject<StubICoreWebView2Environment> {
public:
    Environment() : ComObject({&IID_ICoreWebView2Environment}) {}
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!handler) return E_POINTER;
        runtime.host = parent;
        runtime.root = GetAncestor(parent, GA_ROOT);
        // The colour the real runtime paints first, read as it makes the controller.
        wchar_t colour[32] = {};
        // A result of zero covers both an unset and an empty variable, and either is noted as
        // null. It is read here and not in the posted task, so it shows what the client had set at
        // the time of this call.
        const bool set = GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour, 32) > 0;
        note([&](Json& r) { r["controller"]["backgroundAtCreation"] = set ? Json(utf8(colour)) : Json(); });
        // Tells a test whether the web view sits in a child window or straight in a top-level one.
        note([&](Json& r) { r["controller"]["parentIsChild"] = (GetWindowLongW(parent, GWL_STYLE) & WS_CHILD) != 0; });
        addRef(handler);
        post([handler] {
            // The creation reference is not released, unlike the environment's further down: the
            // global pointers rely on it. They are set before Invoke, so the view is in place by
            // the time the client starts to use it.
            auto* controller = new Controller(runtime.host);
            runtime.controller = controller;
            runtime.view = controller->view();
            handler->Invoke(S_OK, controller);
            handler->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override {
        *out = new Response(content, status, utf8(reason), utf8(headers));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        // The same text as the exported version check gives, so both ways of asking agree.
        return copyOut(utf8(std::wstring_view(kVersion)), out);
    }
};

// ---- the control channel ---------------------------------------------------------------

// The paths an operation names: "paths" (text), then "units" (one path given
// as its UTF-16 units, an unpaired surrogate allowed).
std::vector<std::wstring> pathsOf(const Json& op) {
    std::vector<std::wstring> paths;
    for (const auto& path : op.value("paths", Json::array())) paths.push_back(wide(path.get<std::string>()));
    if (op.contains("units")) {
        std::wstring units;
        for (const auto& unit : op["units"]) units += static_cast<wchar_t>(unit.get<unsigned>());
        paths.push_back(std::move(units));
    }
    return paths;
}

// Runs `work` on the main thread and waits for its answer.
Json onMain(std::function<Json()> work) {
    // Must be called off the main thread: there, get() would wait for a task that this same thread
    // has to run. The promise is shared because std::function needs a copyable callable and a
    // promise cannot be copied.
    auto promise = std::make_shared<std::promise<Json>>();
    auto answer = promise->get_future();
    post([promise, work = std::move(work)] { promise->set_value(work()); });
    return answer.get();
}

SIZE_T workingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    // The call reads cb to learn which version of the structure it is given, so it is set first.
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}

bool sendAll(SOCKET s, const char* data, std::size_t size) {
    // send() may take less than it was offered, so the loop moves on by what was really sent. A
    // piece is at most 1 MiB, which keeps the length well within an int. Zero bytes to send count
    // as success.
    while (size) {
        const int sent = send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool sendLine(SOCKET s, const Json& value) {
    // dump() without an indent writes no line breaks and escapes those inside strings, so the
    // added "\n" is the one end of the line the reader can find.
    const std::string line = value.dump() + "\n";
    return sendAll(s, line.data(), line.size());
}

// A request raised as the page: the client's reply is written as one JSON
// line (status, reason, headers), the body in pieces of `piece` bytes as the
// stream gives them ("<n>\n" and the bytes; "0\n" at the end), and a last
// line with what the reading cost the process.
// ---- CORS, as the runtime applies it to the requests of a page

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A header a cross-origin request may carry without a preflight.
bool safelisted(const std::string& name, const std::string& value) {
    const std::string n = lower(name);
    if (n == "accept" || n == "accept-language" || n == "content-language" || n == "origin") return true;
    if (n != "content-type") return false;
    const std::string type = lower(value.substr(0, value.find(';')));
    return type == "application/x-www-form-urlencoded" || type == "multipart/form-data" || type == "text/plain";
}

std::string originOf(const std::string& url) {
    const std::size_t slash = url.find('/', url.find("://") + 3);
    return url.substr(0, slash);
}

// What a preflight allowed, per origin and address (as Chromium keys it),
// until it expires. Guarded by `lock`: the control thread asks it.
struct PreflightCache {
    struct Entry {
        std::chrono::steady_clock::time_point until;
        bool anyHeader = false;
        std::vector<std::string> headers;  // lower case
    };
    std::mutex lock;
    std::map<std::string, Entry> entries;
} preflights;

// Before a cross-origin request that is not simple, the preflight the
// runtime sends (an OPTIONS through the same request event), unless one for
// the same origin and address is remembered: for the answer's
// Access-Control-Max-Age (5 s without it, two hours at most). The request
// goes on only if the answer allows it; otherwise the refusal's text.
std::optional<std::string> preflight(const std::string& url, const std::string& method,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string origin;
    std::vector<std::string> asked;
    for (const auto& [name, value] : headers) {
        if (lower(name) == "origin") origin = value;
        if (!safelisted(name, value)) asked.push_back(lower(name));
    }
    const bool simpleMethod = method == "GET" || method == "HEAD" || method == "POST";
    if (origin.empty() || origin == originOf(url) || (simpleMethod && asked.empty())) return std::nullopt;
    const std::string key = origin + " " + url;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard held(preflights.lock);
        auto it = preflights.entries.find(key);
        if (it != preflights.entries.end() && it->second.until > now) {
            const auto& entry = it->second;
            bool covered = true;
            for (const auto& name : asked)
                covered = covered && (entry.anyHeader || std::find(entry.headers.begin(), entry.headers.end(), name) !=
                                                             entry.headers.end());
            if (covered) return std::nullopt;
        }
    }
    std::string list;
    for (const auto& name : asked) list += (list.empty() ? "" : ",") + name;
    auto completion = std::make_shared<Completion>();
    auto* raw = new Request(
        url, "OPTIONS",
        {{"Origin", origin}, {"Access-Control-Request-Method", method}, {"Access-Control-Request-Headers", list}},
        std::nullopt);
    note([](Json& r) { r["preflights"] = r.value("preflights", 0) + 1; });
    auto* args = reinterpret_cast<RequestArgs*>(
        onMain([raw, completion]() -> Json {
            RequestArgs* made =
                runtime.view
                    ? runtime.view->request(raw, completion, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT)
                    : nullptr;
            if (made && !made->deferred()) completion->set();
            return Json(reinterpret_cast<std::uintptr_t>(made));
        }).get<std::uintptr_t>());
    if (!args) return "the preflight was not answered";
    std::optional<std::string> refusal;
    Response* response = completion->wait(60) ? args->response() : nullptr;
    int status = 0;
    if (response) response->get_StatusCode(&status);
    PreflightCache::Entry entry;
    std::chrono::seconds age{5};
    std::string allowOrigin;
    if (response) {
        std::istringstream lines(response->headerText());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (name == "access-control-allow-origin") allowOrigin = value;
            if (name == "access-control-max-age") age = std::chrono::seconds(std::atoll(value.c_str()));
            if (name == "access-control-allow-headers") {
                std::istringstream names(value);
                for (std::string one; std::getline(names, one, ',');) {
                    one.erase(0, one.find_first_not_of(' '));
                    one.erase(one.find_last_not_of(' ') + 1);
                    if (one == "*") entry.anyHeader = true;
                    entry.headers.push_back(lower(one));
                }
            }
        }
    }
    if (!response || status < 200 || status > 299)
        refusal = "the preflight's answer was not a success (" + std::to_string(status) + ")";
    else if (allowOrigin != "*" && allowOrigin != origin)
        refusal = "the preflight's answer does not allow the origin " + origin;
    for (const auto& name : asked)
        if (!refusal && !entry.anyHeader &&
            std::find(entry.headers.begin(), entry.headers.end(), name) == entry.headers.end())
            refusal = "the preflight's answer does not allow the header " + name;
    onMain([args] {
        args->Release();
        return Json();
    });
    if (!refusal) {
        entry.until = now + std::min<std::chrono::seconds>(age, std::chrono::hours(2));
        std::lock_guard held(preflights.lock);
        preflights.entries[key] = entry;
    }
    return refusal;
}

void request(SOCKET s, const Json& op) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : op.value("headers", Json::array())) headers.emplace_back(h[0], h[1]);
    if (auto refused = preflight(op["url"], op.value("method", "GET"), headers)) {
        sendLine(s, {{"filtered", true}, {"corsRefused", *refused}});
        return;
    }
    std::optional<std::string> body;
    if (op.contains("body")) body = op["body"].get<std::string>();
    auto completion = std::make_shared<Completion>();
    auto* raw = new Request(op["url"], op.value("method", "GET"), std::move(headers), std::move(body));
    // As from a document, or from a service or shared worker.
    const unsigned source = op.value("source", "document") == "worker"
                                ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER
                                : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    Json raised = onMain([raw, completion, source]() -> Json {
        RequestArgs* args = runtime.view ? runtime.view->request(raw, completion, source) : nullptr;
        if (!args) return {{"filtered", false}};
        if (!args->deferred()) completion->set();
        return {{"filtered", true}, {"args", reinterpret_cast<std::uintptr_t>(args)}, {"deferred", args->deferred()}};
    });
    if (!raised["filtered"].get<bool>()) {
        sendLine(s, {{"filtered", false}});
        return;
    }
    auto* args = reinterpret_cast<RequestArgs*>(raised["args"].get<std::uintptr_t>());
    if (!completion->wait(60) || completion->abandoned) {
        // Left unanswered (the arguments stay: the page would still wait).
        sendLine(s, {{"filtered", true}, {"deferred", true}, {"abandoned", completion->abandoned}});
        return;
    }
    Response* response = args->response();
    if (!response) {
        sendLine(s, {{"filtered", true}, {"deferred", raised["deferred"]}, {"response", nullptr}});
        onMain([args] {
            args->Release();
            return Json();
        });
        return;
    }
    int status = 0;
    response->get_StatusCode(&status);
    LPWSTR reason = nullptr;
    response->get_ReasonPhrase(&reason);
    IStream* content = nullptr;
    response->get_Content(&content);
    STATSTG stat{};
    const HRESULT statted = content ? content->Stat(&stat, STATFLAG_NONAME) : E_POINTER;
    Json head{{"filtered", true},
              {"deferred", raised["deferred"]},
              {"status", status},
              {"reason", utf8(reason)},
              {"headers", response->headerText()},
              {"length", SUCCEEDED(statted) ? Json(stat.cbSize.QuadPart) : Json()},
              {"stat", static_cast<std::int64_t>(statted)},
              {"content", content != nullptr}};
    CoTaskMemFree(reason);
    if (content && op.value("whole", false)) {
        // The runtime's own way: on a thread of its own, an agile stream
        // rewound first, then collected whole before the page sees any of it.
        std::vector<char> whole;
        std::thread([&] {
            IUnknown* agile = nullptr;
            head["agile"] = SUCCEEDED(content->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(&agile)));
            if (agile) agile->Release();
            LARGE_INTEGER start{};
            head["rewound"] = SUCCEEDED(content->Seek(start, STREAM_SEEK_SET, nullptr));
            std::vector<char> buffer(1 << 16);
            for (;;) {
                ULONG got = 0;
                const HRESULT hr = content->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
                whole.insert(whole.end(), buffer.data(), buffer.data() + got);
                if (FAILED(hr) || got == 0) break;
            }
        }).join();
        content->Release();
        sendLine(s, head);
        const std::string size = std::to_string(whole.size()) + "\n";
        if (!whole.empty()) sendAll(s, size.data(), size.size()) && sendAll(s, whole.data(), whole.size());
        sendAll(s, "0\n", 2);
        sendLine(s, {{"bytes", whole.size()}, {"reads", 1}});
        onMain([args] {
            args->Release();
            return Json();
        });
        return;
    }
    sendLine(s, head);
    const SIZE_T before = workingSet();
    SIZE_T peak = before;
    std::uint64_t total = 0, reads = 0;
    const ULONG piece = op.value("piece", 65536u);
    std::vector<char> buffer(piece);
    while (content) {
        ULONG got = 0;
        const HRESULT hr = content->Read(buffer.data(), piece, &got);
        if (got) {
            const std::string count = std::to_string(got) + "\n";
            if (!sendAll(s, count.data(), count.size()) || !sendAll(s, buffer.data(), got)) break;
            total += got;
            if (++reads % 16 == 0) peak = std::max(peak, workingSet());
        }
        if (FAILED(hr) || got == 0) break;
    }
    if (content) content->Release();
    sendAll(s, "0\n", 2);
    peak = std::max(peak, workingSet());
    sendLine(s, {{"bytes", total}, {"reads", reads}, {"workingSetBefore", before}, {"workingSetPeak", peak}});
    onMain([args] {
        args->Release();
        return Json();
    });
}

// The window the client put the web view in, and its main window.
Json windows() {
    // Has to run on the main thread, where host and root are set and where the thread's DPI
    // awareness is the one the client works with. Sizes are left out of the answer when the window
    // they describe is gone.
    Json out;
    out["hostAlive"] = runtime.host && IsWindow(runtime.host);
    out["mainAlive"] = runtime.root && IsWindow(runtime.root);
    if (runtime.root && IsWindow(runtime.root)) {
        wchar_t title[256] = {};
        GetWindowTextW(runtime.root, title, 256);
        RECT client{};
        GetClientRect(runtime.root, &client);
        out["title"] = utf8(std::wstring_view(title));
        // A client rectangle starts at 0, 0, so right and bottom are its width and height.
        out["client"] = {client.right, client.bottom};
        out["dpi"] = GetDeviceCaps(GetDC(nullptr), LOGPIXELSX);
        out["windowDpi"] = GetDpiForWindow(runtime.root);
        // The process's own awareness, as it asks for it.
        const DPI_AWARENESS_CONTEXT context = GetThreadDpiAwarenessContext();
        // In the order of the DPI_AWARENESS values 0, 1 and 2; the invalid value is -1, which is
        // why the level is checked before it is used as an index.
        const char* const awareness[] = {"Unaware", "System", "PerMonitor"};
        const int level = static_cast<int>(GetAwarenessFromDpiAwarenessContext(context));
        // Compared first, because the plain awareness level is the same for both per-monitor
        // versions and would report just "PerMonitor".
        out["awareness"] = AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)
                               ? "PerMonitorV2"
                           : level >= 0 && level <= 2 ? awareness[level]
                                                      : "invalid";
        // The smallest client area the window lets itself be sized to.
        MINMAXINFO limits{};
        // The window procedure fills in the limits, and the call returns after it has done so.
        // They start at zero, so a window that sets none leaves zero here.
        SendMessageW(runtime.root, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        // Growing an empty rectangle gives the frame alone. With edges -8, -31, 8, 8 the frame
        // takes 16 by 39, so a minimum window of 816 by 639 means a client area of 800 by 600.
        RECT frame{0, 0, 0, 0};
        AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongW(runtime.root, GWL_STYLE)), FALSE,
                                 static_cast<DWORD>(GetWindowLongW(runtime.root, GWL_EXSTYLE)),
                                 GetDpiForWindow(runtime.root));
        out["minimumClient"] = {limits.ptMinTrackSize.x - (frame.right - frame.left),
                                limits.ptMinTrackSize.y - (frame.bottom - frame.top)};
    }
    if (runtime.host && IsWindow(runtime.host)) {
        RECT host{};
        GetClientRect(runtime.host, &host);
        out["host"] = {host.right, host.bottom};
    }
    return out;
}

// ---- a drag from another application, through the system's OLE drag and drop

// The data of the drag: files (CF_HDROP, wide paths) or a text (CF_UNICODETEXT).
class DragData final : public ComObject<IDataObject> {
public:
    DragData(std::vector<std::wstring> paths, std::wstring text)
        : ComObject({&IID_IDataObject}), paths_(std::move(paths)), text_(std::move(text)) {}

    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        // The receiver may ask for any format, so each request passes the same test as a query;
        // beyond it, the format is one of the two built here.
        if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
        std::vector<char> bytes;
        if (format->cfFormat == CF_HDROP) {
            // pFiles is the distance from the start of the block to the first path, which here
            // follows straight after the header; fWide marks the paths as UTF-16.
            DROPFILES header{};
            header.pFiles = sizeof header;
            header.fWide = TRUE;
            bytes.assign(reinterpret_cast<const char*>(&header), reinterpret_cast<const char*>(&header + 1));
            // The + 1 takes in each path's terminating zero, which separates it from the next.
            for (const auto& path : paths_)
                bytes.insert(bytes.end(), reinterpret_cast<const char*>(path.c_str()),
                             reinterpret_cast<const char*>(path.c_str() + path.size() + 1));
            // Two bytes are one more wide zero, the empty path that ends the list. For the single
            // path C:\a that makes 20 bytes of header, 10 of path and 2 of end mark, 32 in all.
            bytes.insert(bytes.end(), 2, '\0');
        } else {
            bytes.assign(reinterpret_cast<const char*>(text_.c_str()),
                         reinterpret_cast<const char*>(text_.c_str() + text_.size() + 1));
        }
        // Movable memory, as global data handed between windows has to be: it is locked to be
        // filled and unlocked again before the receiver gets it.
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        std::memcpy(GlobalLock(memory), bytes.data(), bytes.size());
        GlobalUnlock(memory);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = memory;
        // With no object to release it, the receiver owns the block and frees it through
        // ReleaseStgMedium.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        if (!format || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        // One kind per drag: with any path present the data is files and the text is not offered.
        const bool files = !paths_.empty();
        return (files && format->cfFormat == CF_HDROP) || (!files && format->cfFormat == CF_UNICODETEXT)
                   ? S_OK
                   : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        // The same format is canonical here. The interface asks for a null ptd with this answer,
        // or the caller could follow a stray pointer.
        if (out) out->ptd = nullptr;
        return DATA_S_SAMEFORMATETC;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    std::vector<std::wstring> paths_;
    std::wstring text_;
};

// How often the system's tracking has told the drag's source what the
// window under the pointer answered, and whether the (imagined) button has
// gone up; main thread.
int dragFeedbacks = 0;
bool dragReleased = false;

// The source: the button goes up (see drag()), and the data is dropped, or
// the drag is given up.
class DragSource final : public ComObject<IDropSource> {
public:
    explicit DragSource(bool drop) : ComObject({&IID_IDropSource}), drop_(drop) {}
    // As a real source: on while the button is down, then a drop (or, when
    // the drag is given up, a cancel).
    HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD) override {
        // The order decides: Escape cancels even after the button is up, and until the button is
        // up the drag goes on.
        if (escape) return DRAGDROP_S_CANCEL;
        if (!dragReleased) return S_OK;
        return drop_ ? DRAGDROP_S_DROP : DRAGDROP_S_CANCEL;
    }
    HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override {
        // Counts how often a target's answer has come back; the timer in drag() waits for this
        // number to grow.
        ++dragFeedbacks;
        return DRAGDROP_S_USEDEFAULTCURSORS;
    }

private:
    bool drop_;
};

// Over the middle of the web view until the system's tracking has told the
// window there a few times (entered, then over), then the button goes up.
Json drag(const Json& op) {
    std::vector<std::wstring> paths = pathsOf(op);
    RECT r{};
    GetClientRect(runtime.host, &r);
    POINT middle{r.right / 2, r.bottom / 2};
    ClientToScreen(runtime.host, &middle);
    SetForegroundWindow(runtime.root);
    SetCursorPos(middle.x, middle.y);
    dragFeedbacks = 0;
    dragReleased = false;
    SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR timer, DWORD) {
        static int ticks = 0;
        if (dragFeedbacks < 4 && ++ticks < 100) return;
        ticks = 0;
        KillTimer(nullptr, timer);
        dragReleased = true;
        PostMessageW(GetCapture(), WM_LBUTTONUP, 0, MAKELPARAM(0, 0));
    });
    auto* data = new DragData(std::move(paths), wide(op.value("text", "")));
    auto* source = new DragSource(op.value("drop", true));
    DWORD effect = DROPEFFECT_NONE;
    const HRESULT result = DoDragDrop(data, source, DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK, &effect);
    data->Release();
    source->Release();
    return {{"result", static_cast<long>(result)}, {"effect", effect}, {"feedbacks", dragFeedbacks}};
}

Json control(const Json& op) {
    const std::string name = op.value("op", "");
    if (name == "state") {
        Json window = onMain(windows);
        std::lock_guard lock(runtime.mutex);
        Json out = runtime.record;
        out["window"] = window;
        out["executedCount"] = runtime.executed.size();
        return out;
    }
    if (name == "executed") {  // the scripts evaluated from index `from` on
        std::lock_guard lock(runtime.mutex);
        const std::size_t from = op.value("from", 0u);
        Json out = Json::array();
        for (std::size_t i = from; i < runtime.executed.size(); ++i) out.push_back(runtime.executed[i]);
        return out;
    }
    if (name == "message")
        return onMain([op] {
            if (runtime.view) runtime.view->message(op.value("source", ""), op["text"], pathsOf(op));
            return Json{{"ok", runtime.view != nullptr}};
        });
    if (name == "newWindow") return onMain([op] { return runtime.view ? runtime.view->newWindow(op["uri"]) : Json(); });
    if (name == "title") return onMain([op] { return runtime.view ? runtime.view->title(op["title"]) : Json(); });
    if (name == "close")
        return onMain([] {
            if (runtime.view) runtime.view->close();
            return Json{{"ok", true}};
        });
    if (name == "allowExternalDrop")  // as a client that sets it (the one before file drops went through the page)
        return onMain([op] {
            if (runtime.controller) runtime.controller->put_AllowExternalDrop(op.value("allow", true) ? TRUE : FALSE);
            return Json{{"ok", runtime.controller != nullptr}};
        });
    if (name == "failLoads") {  // status: the WebErrorStatus of the loads from now on, 0 for success
        runtime.failLoads.store(op.value("status", 0));
        return Json{{"ok", true}};
    }
    if (name == "processFailed")  // kind: 0 the browser process exited, 1 a render process, 2 one hangs
        return onMain([op] {
            if (runtime.view)
                runtime.view->processFailed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(op.value("kind", 0)));
            return Json{{"ok", runtime.view != nullptr}};
        });
    if (name == "window")  // what the user does to the main window
        return onMain([op] {
            const std::string action = op.value("action", "");
            HWND root = runtime.root;
            if (!root || !IsWindow(root)) root = FindWindowW(nullptr, L"Solvane");  // (before any controller)
            if (!root || !IsWindow(root)) return Json{{"ok", false}};
            if (action == "minimize") ShowWindow(root, SW_MINIMIZE);
            if (action == "restore") ShowWindow(root, SW_RESTORE);
            if (action == "move")
                SetWindowPos(root, nullptr, op.value("x", 10), op.value("y", 10), 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            if (action == "activate") SendMessageW(root, WM_ACTIVATE, WA_ACTIVE, 0);
            if (action == "deactivate") SendMessageW(root, WM_ACTIVATE, WA_INACTIVE, 0);
            if (action == "resize")  // a storm of sizes, as a drag of the frame sends them
                for (int i = 0; i < op.value("steps", 1); ++i)
                    SetWindowPos(root, nullptr, 0, 0, op.value("width", 1200) - (op.value("steps", 1) - 1 - i),
                                 op.value("height", 900), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            if (action == "close") PostMessageW(root, WM_CLOSE, 0, 0);  // its close box
            if (action == "dpi") {  // moved to a monitor of another scale: the system's suggestion
                const int dpi = op.value("dpi", 144);
                RECT r{};
                GetWindowRect(root, &r);
                RECT suggested{r.left, r.top, r.left + (r.right - r.left) * dpi / 96,
                               r.top + (r.bottom - r.top) * dpi / 96};
                SendMessageW(root, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
            }
            if (action == "dark") {  // the user's apps turn dark
                DWORD light = 0;
                RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                L"AppsUseLightTheme", REG_DWORD, &light, sizeof light);
                SendMessageW(root, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
            }
            return Json{{"ok", true}};
        });
    if (name == "drag")  // another application drags onto the window (paths, or a text), then drops
        return onMain([op] { return drag(op); });
    return {{"error", "unknown operation " + name}};
}

void serve(SOCKET listener) {
    for (;;) {
        SOCKET client = accept(listener, nullptr, nullptr);
        // A closed or failed listener ends the thread.
        if (client == INVALID_SOCKET) return;
        // Each connection has a thread of its own, so a request still waiting for its answer on
        // one does not stop a test from sending other operations on a second. Within one
        // connection operations run in order.
        std::thread([client] {
            std::string buffer;
            char chunk[4096];
            for (;;) {
                const int got = recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(got));
                // A read may bring half a line or several. Complete lines are handled in turn, and
                // an unfinished rest stays in the buffer until more arrives.
                for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                    // With exceptions off, a bad line gives a discarded value, which is not an
                    // object and is answered as "not JSON"; the connection stays open.
                    const Json op = Json::parse(buffer.substr(0, end), nullptr, false);
                    buffer.erase(0, end + 1);
                    // Kept apart from control() because a request writes several lines and raw
                    // bytes by itself, where the others return one value.
                    if (op.is_object() && op.value("op", "") == "request")
                        request(client, op);
                    else
                        sendLine(client, op.is_object() ? control(op) : Json{{"error", "not JSON"}});
                }
            }
            closesocket(client);
        }).detach();
    }
}

// Listens on a loopback port and writes it to the file the test named.
void startControl() {
    static bool started = false;  // (main thread) one channel, whatever the attempts
    // exchange() marks and tests in one step, so a client that tries again to make an environment
    // keeps the channel and port the test already knows.
    if (std::exchange(started, true)) return;
    wchar_t file[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"SOLVANE_TEST_RUNTIME_PORT_FILE", file, MAX_PATH)) return;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, so parallel tests do not collide; getsockname()
    // below finds out which it was.
    address.sin_port = 0;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Before the port is written out: a test may connect as soon as it can read the file.
    listen(listener, 4);
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // A share mode of zero keeps others from opening the file until the handle is closed, so a
    // reader does not get half a number.
    HANDLE out = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(out, port.data(), static_cast<DWORD>(port.size()), &written, nullptr);
    CloseHandle(out);
    std::thread(serve, listener).detach();
}

}  // namespace

// The runtime check: it takes no notice of the folder it is asked about and gives the same version
// each time, in memory the caller frees.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    return solvane::platform::win32::coTaskText(kVersion, version);
}

HRESULT holdDataFolder(const wchar_t* folder, const std::string& signature);  // (below)

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR dataFolder,
                                             ICoreWebView2EnvironmentOptions* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (!handler) return E_POINTER;
    runtime.mainThread = GetCurrentThreadId();
    WNDCLASSEXW posterClass{};
    posterClass.cbSize = sizeof posterClass;
    posterClass.lpfnWndProc = posterProcedure;
    posterClass.hInstance = GetModuleHandleW(nullptr);
    posterClass.lpszClassName = L"SolvaneTestRuntime";
    RegisterClassExW(&posterClass);
    runtime.poster = CreateWindowExW(0, L"SolvaneTestRuntime", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
    Json environment{{"browserFolder", browserFolder ? Json(utf8(browserFolder)) : Json()},
                     {"dataFolder", dataFolder ? Json(utf8(dataFolder)) : Json()},
                     {"apartment", "unknown"}};
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (SUCCEEDED(CoGetApartmentType(&type, &qualifier)))
        environment["apartment"] = type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "STA" : "MTA";
    if (options) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(options->get_AdditionalBrowserArguments(&text))) environment["arguments"] = utf8(text);
        CoTaskMemFree(text);
        text = nullptr;
        if (SUCCEEDED(options->get_Language(&text))) environment["language"] = utf8(text);
        CoTaskMemFree(text);
        text = nullptr;
        if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&text))) environment["target"] = utf8(text);
        CoTaskMemFree(text);
    }
    wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
    LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), locale, LOCALE_NAME_MAX_LENGTH,
                     LOCALE_ALLOW_NEUTRAL_NAMES);
    environment["userLocale"] = utf8(std::wstring_view(locale));
    // Environments that fail as a test asks: in a data folder under
    // SOLVANE_TEST_RUNTIME_DENY (access denied, as for a folder the user may
    // not write), always with SOLVANE_TEST_RUNTIME_FAIL_ENVIRONMENT's code,
    // the first N attempts of this process with SOLVANE_TEST_RUNTIME_BUSY's
    // "N:<code>" (as the runtime answers while another process still holds
    // the data folder), or never (SOLVANE_TEST_RUNTIME_SILENT: no answer).
    HRESULT outcome = S_OK;
    wchar_t value[MAX_PATH] = {};
    static int attempts = 0;
    ++attempts;
    std::string signature = environment.value("arguments", "") + "|" + environment.value("language", "");
    if (GetEnvironmentVariableW(L"SOLVANE_TEST_RUNTIME_OPTIONS_TAG", value, MAX_PATH)) signature += "|" + utf8(value);
    if (dataFolder) outcome = holdDataFolder(dataFolder, signature);
    if (GetEnvironmentVariableW(L"SOLVANE_TEST_RUNTIME_BUSY", value, MAX_PATH)) {
        wchar_t* colon = nullptr;
        const long busy = std::wcstol(value, &colon, 10);
        if (colon && *colon == L':' && attempts <= busy)
            outcome = static_cast<HRESULT>(std::wcstoul(colon + 1, nullptr, 16));
    }
    if (GetEnvironmentVariableW(L"SOLVANE_TEST_RUNTIME_DENY", value, MAX_PATH) && dataFolder &&
        std::wcsncmp(dataFolder, value, std::wcslen(value)) == 0)
        outcome = E_ACCESSDENIED;
    if (GetEnvironmentVariableW(L"SOLVANE_TEST_RUNTIME_FAIL_ENVIRONMENT", value, MAX_PATH))
        outcome = static_cast<HRESULT>(std::wcstoul(value, nullptr, 16));
    environment["result"] = static_cast<std::int64_t>(outcome);
    note([&](Json& r) {
        r["environment"] = environment;
        r["environmentAttempts"].push_back(environment);
    });
    if (GetEnvironmentVariableW(L"SOLVANE_TEST_RUNTIME_SILENT", value, MAX_PATH)) return S_OK;  // (never answered)
    startControl();
    handler->AddRef();
    post([handler, outcome] {
        if (FAILED(outcome)) {
            handler->Invoke(outcome, nullptr);
        } else {
            auto* made = new Environment;
            handler->Invoke(S_OK, made);
            made->Release();
        }
        handler->Release();
    });
    return S_OK;
}

// ---- the data folder, as the runtime's browser process holds it

// The folder's holder: its process, its environment's options, and when it
// ended ("ended", in the system's 100 ns ticks; 0 while it runs), in
// <folder>\test-runtime-holder.json.
std::wstring gHolderFile;  // this process's, once it holds one; main thread

std::uint64_t systemTicks() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool processRuns(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    DWORD code = 0;
    const bool runs = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return runs;
}

void writeHolder(const std::wstring& file, const Json& holder) {
    const std::string text = holder.dump();
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(out);
}

// As the runtime answers for a data folder: a browser process of another
// environment's options still running in it refuses the environment with
// ERROR_INVALID_STATE, and so does one that ended less than 3 s ago and
// still winds down; one of the same options still running is shared.
// Otherwise this process holds the folder.
HRESULT holdDataFolder(const wchar_t* folder, const std::string& signature) {
    const std::wstring file = std::wstring(folder) + L"\\test-runtime-holder.json";
    CreateDirectoryW(folder, nullptr);
    Json holder;
    {
        HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in != INVALID_HANDLE_VALUE) {
            std::string text(4096, '\0');
            DWORD got = 0;
            ReadFile(in, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
            CloseHandle(in);
            text.resize(got);
            holder = Json::parse(text, nullptr, false);
        }
    }
    if (holder.is_object() && holder.value("pid", 0u) != GetCurrentProcessId()) {
        const auto pid = holder.value("pid", 0u);
        const std::uint64_t ended = holder.value("ended", std::uint64_t{0});
        const bool running = ended == 0 && processRuns(pid);
        const bool windingDown = ended != 0 && systemTicks() - ended < 30'000'000;
        const bool same = holder.value("options", "") == signature;
        if (running && same) return S_OK;  // a second instance: the browser process is shared
        if (running || windingDown) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    writeHolder(file, {{"pid", GetCurrentProcessId()}, {"options", signature}, {"ended", 0}});
    gHolderFile = file;
    return S_OK;
}

// What the client left undone when its process ended (a controller never
// closed, say): the record's controller part, written to
// SOLVANE_TEST_RUNTIME_END_FILE as the process ends.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID ending) {
    if (reason != DLL_PROCESS_DETACH || !ending) return TRUE;
    // The browser process winds down after its last client.
    if (!gHolderFile.empty())
        writeHolder(gHolderFile, {{"pid", GetCurrentProcessId()}, {"options", "(ended)"}, {"ended", systemTicks()}});
    wchar_t file[MAX_PATH];
    if (!GetEnvironmentVariableW(L"SOLVANE_TEST_RUNTIME_END_FILE", file, MAX_PATH)) return TRUE;
    // (Other threads are gone: one may have held the lock.)
    if (!runtime.mutex.try_lock()) return TRUE;
    const std::string text = runtime.record.value("controller", Json::object()).dump();
    runtime.mutex.unlock();
    HANDLE out = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return TRUE;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(out);
    return TRUE;
}
