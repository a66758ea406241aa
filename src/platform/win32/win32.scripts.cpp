#include "platform/win32/win32.scripts.h"

#include <memory>
#include <utility>

#include "platform/webview.h"

namespace solvane::platform::win32 {

Result<void> addDocumentScripts(ICoreWebView2* view, const std::vector<std::string>& scripts) {
    // (Shared with the handlers: an answer that comes after the wait gave up
    // finds it still there.)
    struct Waiting {
        std::size_t pending = 0;
        HRESULT failure = S_OK;
        bool done = false;
    };
    const auto waiting = std::make_shared<Waiting>();
    waiting->pending = scripts.size();
    waiting->done = scripts.empty();
    for (const auto& script : scripts) {
        auto completed = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [waiting](HRESULT code, LPCWSTR) {
                if (FAILED(code)) waiting->failure = code;
                waiting->done = --waiting->pending == 0;
                return S_OK;
            });
        // The runtime runs these in every frame; the bridge and its key are the top document's only.
        const std::string topOnly = "(function () {\nif (window !== window.top) return\n" + script + "\n})()";
        const HRESULT started = view->AddScriptToExecuteOnDocumentCreated(wide(topOnly).c_str(), completed.get());
        if (FAILED(started)) return fail("cannot add a page script: " + hresultText(started));
    }
    bool timedOut = false;
    if (!pumpUntil(waiting->done, &timedOut)) return fail(timedOut ? noAnswerText() : endedText());
    if (FAILED(waiting->failure)) return fail("cannot add a page script: " + hresultText(waiting->failure));
    return {};
}

EventRegistrationToken receiveMessages(ICoreWebView2* view, std::weak_ptr<Webview> page, MessageHandler deliver,
                                       MessageFilter takenFirst) {
    EventRegistrationToken token{};
    auto onMessage = handler<ICoreWebView2WebMessageReceivedEventHandler>(
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [page, deliver = std::move(deliver), takenFirst = std::move(takenFirst)](
            ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto webview = page.lock();
            if (!webview || !args || !deliver) return S_OK;
            CoText text, source;
            if (FAILED(args->TryGetWebMessageAsString(text.put()))) return S_OK;  // not a string
            if (takenFirst && takenFirst(args, text.view())) return S_OK;
            args->get_Source(source.put());
            deliver(webview, narrow(source.view()), narrow(text.view()));
            return S_OK;
        });
    view->add_WebMessageReceived(onMessage.get(), &token);
    return token;
}

void afterPageScripts(ICoreWebView2* view, std::chrono::milliseconds patience, std::function<void()> then,
                      const std::function<void(std::function<void()>)>& queue,
                      const std::function<void(std::chrono::milliseconds, std::function<void()>)>& later) {
    // The first of the page's answer and the patience's end runs `then`.
    auto run = firstCallOnly(std::move(then));
    if (!view) {
        queue(run);
        return;
    }
    // Scripts run in the order they were handed over: this one's
    // completion comes after every earlier one has run.
    auto completed = handler<ICoreWebView2ExecuteScriptCompletedHandler>(IID_ICoreWebView2ExecuteScriptCompletedHandler,
                                                                         [run](HRESULT, LPCWSTR) {
                                                                             run();
                                                                             return S_OK;
                                                                         });
    if (FAILED(view->ExecuteScript(L"0", completed.get()))) queue(run);
    later(patience, run);
}

}  // namespace solvane::platform::win32
