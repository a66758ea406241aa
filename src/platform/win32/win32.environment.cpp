#include "platform/win32/win32.environment.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/os.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // (COM objects: see win32.com.h)

namespace solvane::platform::win32 {
namespace {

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

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// What the runtime answers while another process still holds the data
// folder (a restart, the installer's relaunch, a second instance made with
// other options, a browser process winding down): worth another attempt.
bool isTransient(HRESULT code) {
    return code == HRESULT_FROM_WIN32(ERROR_INVALID_STATE) || code == HRESULT_FROM_WIN32(ERROR_BUSY) ||
           code == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
}

// Ends of a wait that are not the runtime's answer.
constexpr HRESULT kEnded = E_ABORT, kNoAnswer = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// One attempt at the environment with its data in `folder` (the runtime's
// default when empty); the runtime's answer, kEnded or kNoAnswer.
HRESULT attemptIn(CreateEnvironment loaderCreate, const std::wstring& folder, ICoreWebView2EnvironmentOptions* options,
                  ComRef<ICoreWebView2Environment>& made) {
    // (Shared with the handler: an answer that comes after the wait gave up
    // finds it still there.)
    struct Waiting {
        bool done = false;
        HRESULT result = E_FAIL;
        ComRef<ICoreWebView2Environment> made;
    };
    const auto waiting = std::make_shared<Waiting>();
    auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [waiting](HRESULT code, ICoreWebView2Environment* environment) {
            waiting->result = code;
            if (SUCCEEDED(code) && environment) {
                environment->AddRef();
                waiting->made = ComRef<ICoreWebView2Environment>(environment);
            }
            waiting->done = true;
            return S_OK;
        });
    const HRESULT started = loaderCreate(nullptr, folder.empty() ? nullptr : folder.c_str(), options, completed.get());
    if (FAILED(started)) return started;
    bool timedOut = false;
    if (!pumpUntil(waiting->done, &timedOut)) return timedOut ? kNoAnswer : kEnded;
    made = std::move(waiting->made);
    return FAILED(waiting->result) || made ? waiting->result : E_FAIL;
}

// Attempts in `folder` until the runtime gives an answer that is not
// transient: up to six, 0.25, 0.5, 1, 2 and 4 s apart (the window's messages
// are dispatched meanwhile).
HRESULT environmentIn(CreateEnvironment loaderCreate, const std::wstring& folder,
                      ICoreWebView2EnvironmentOptions* options, ComRef<ICoreWebView2Environment>& made) {
    HRESULT result = attemptIn(loaderCreate, folder, options, made);
    for (DWORD pause = 250; isTransient(result) && pause <= 4000; pause *= 2) {
        const bool never = false;
        if (pumpFor(never, pause) == Pumped::Quit) return kEnded;
        result = attemptIn(loaderCreate, folder, options, made);
    }
    return result;
}

}  // namespace

Result<ComRef<ICoreWebView2Environment>> createEnvironment(const WebviewOptions& o) {
    const auto loaderCreate =
        libraryFunction<CreateEnvironment>(L"WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions", false);
    if (!loaderCreate) return fail("the WebView2 loader is missing");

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
    ComRef<ICoreWebView2Environment> environment;
    HRESULT result = environmentIn(loaderCreate, folder, options.get(), environment);
    // A data folder this user may not write is the start-up's failure: the
    // user's sign-in and settings live there, and a run without them would
    // look like a new installation.
    if (result == E_ACCESSDENIED && o.dataFolder)
        return fail("the web view's data folder " + exact(folder) + " cannot be written: " + hresultText(result));
    if (result == kEnded) return fail(endedText());
    if (result == kNoAnswer) return fail(noAnswerText());
    if (FAILED(result) || !environment) return fail("cannot create the WebView2 environment: " + hresultText(result));
    return environment;
}

}  // namespace solvane::platform::win32
