// What the pieces of the Win32 web view share of the WebView2 runtime: its
// completion and event handlers as functions, its error texts, and the wait
// for a completion while the thread's messages are dispatched.
//
// Threading: main thread only, like every object of the runtime.
#pragma once

#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <cstdio>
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

// The system's text of an HRESULT and its code in hexadecimal, as the
// runtime's documentation and support pages give it ("… (0x8007139F)").
inline std::string hresultText(HRESULT code) {
    std::string text = errorText(static_cast<DWORD>(code));
    if (const auto cut = text.rfind(" (os error "); cut != std::string::npos) text.resize(cut);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(code)));
    return text + " (" + hex + ")";
}

// How long a wait for one of the runtime's answers may take: a runtime that
// never answers ends in the fatal error rather than a blank window for ever.
inline constexpr DWORD kRuntimeAnswerMilliseconds = 30'000;

enum class Pumped { Done, Quit, TimedOut };

// Why a wait for the runtime ended without its answer.
inline std::string noAnswerText() {
    return "the WebView2 runtime did not answer within " + std::to_string(kRuntimeAnswerMilliseconds / 1000) +
           " seconds";
}
inline std::string endedText() {
    return "the application ended while the web view was being made";
}

// Dispatches messages until `done` (the runtime's completions arrive as
// messages of this thread) or `limit` milliseconds have passed. A quit
// message ends the wait early: it is posted again for the event loop.
inline Pumped pumpFor(const bool& done, DWORD limit) {
    const ULONGLONG deadline = GetTickCount64() + limit;
    MSG message;
    while (!done) {
        while (!done && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(message.wParam));
                return Pumped::Quit;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done) break;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return Pumped::TimedOut;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return Pumped::Done;
}

// The same for the runtime's answers: false when the application ended
// meanwhile or the runtime did not answer within kRuntimeAnswerMilliseconds
// (`timedOut` says which).
inline bool pumpUntil(const bool& done, bool* timedOut = nullptr) {
    const Pumped pumped = pumpFor(done, kRuntimeAnswerMilliseconds);
    if (timedOut) *timedOut = pumped == Pumped::TimedOut;
    return pumped == Pumped::Done;
}

}  // namespace solvane::platform::win32
