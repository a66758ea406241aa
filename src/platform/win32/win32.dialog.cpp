// Win32: the web-view runtime check and the missing-runtime task dialog.
//
// Threading: the main thread's alone.
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include "WebView2.h"
#include "platform/win32/win32.com.h"

namespace solvane::platform::win32 {
namespace {

constexpr wchar_t kRuntimeDownloadPage[] = L"https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

HRESULT CALLBACK dialogEvent(HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) {
    if (notification == TDN_HYPERLINK_CLICKED)
        ShellExecuteW(nullptr, nullptr, reinterpret_cast<const wchar_t*>(lparam), nullptr, nullptr, SW_SHOWNORMAL);
    return S_OK;  // the dialog stays open
}

}  // namespace

bool findWebViewRuntime() {
    // The loader is looked up at run time: a machine without it still reaches the dialog.
    using GetVersion = decltype(&GetAvailableCoreWebView2BrowserVersionString);  // the SDK's declaration
    const auto getVersion =
        libraryFunction<GetVersion>(L"WebView2Loader.dll", "GetAvailableCoreWebView2BrowserVersionString", false);
    if (!getVersion) return false;
    CoText version;
    const HRESULT hr = getVersion(nullptr, version.put());
    return SUCCEEDED(hr) && version.get();
}

std::wstring missingRuntimeContent() {
    const std::wstring link = kRuntimeDownloadPage;
    return L"Could not find the WebView2 Runtime.\n\n"
           L"Make sure it is installed or download it from <A href=\"" +
           link + L"\">" + link +
           L"</A>\n\n"
           L"You may have it installed on another user account, but it is not available for this one.\n";
}

void showMissingRuntimeDialog() {
    using ShowDialog = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    const auto taskDialog = libraryFunction<ShowDialog>(L"comctl32.dll", "TaskDialogIndirect", false);
    const std::wstring content = missingRuntimeContent();
    if (!taskDialog) {
        MessageBoxW(nullptr, content.c_str(), L"Error", MB_OK | MB_ICONERROR);
        return;
    }
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hInstance = instance();
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    config.pfCallback = dialogEvent;
    taskDialog(&config, nullptr, nullptr, nullptr);
}

}  // namespace solvane::platform::win32
