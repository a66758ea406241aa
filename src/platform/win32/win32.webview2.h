// What the pieces of the Win32 web view share of the WebView2 runtime: its
// completion and event handlers as functions, its error texts, and the wait
// for a completion while the thread's messages are dispatched.
//
// Threading: main thread only, like every object of the runtime.
#pragma once

#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <functional>
#include <string>
#include <utility>

#include "WebView2.h"
#include "platform/win32/win32.com.h"

// A COM object is deleted by its own Release, never through an interface
// pointer: the interfaces' destructors need not be virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace solvane::platform::win32 {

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

#pragma GCC diagnostic pop

inline std::string hresultText(HRESULT code) {
    return errorText(static_cast<DWORD>(code));
}

// Dispatches messages until `done` (the runtime's completions arrive as
// messages of this thread). A quit message ends the wait early: it is posted
// again for the event loop, and the wait fails.
inline bool pumpUntil(const bool& done) {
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

}  // namespace solvane::platform::win32
