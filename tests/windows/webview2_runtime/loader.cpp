// A stand-in for Microsoft's WebView2 loader, built with the Windows tests and
// never shipped. It answers the runtime check with a version, so that the real
// solvane.exe beside it goes past the missing-runtime dialog; it creates no
// environment yet (the client's controller is not built) and says so.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "WebView2.h"

namespace {

constexpr wchar_t kVersion[] = L"131.0.2903.40 (test runtime)";

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    if (!version) return E_POINTER;
    const std::size_t bytes = (std::wcslen(kVersion) + 1) * sizeof(wchar_t);
    *version = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*version) return E_OUTOFMEMORY;
    std::memcpy(*version, kVersion, bytes);
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
    return E_NOTIMPL;
}
