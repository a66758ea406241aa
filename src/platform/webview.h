// What the core needs of a web view: its labels and a way to run a script in
// its page.
//
// Threading: `label`, `windowLabel` and `evaluateScript` may be called from
// any thread (`evaluateScript` queues the script for the page and fails when
// the page is gone); every other member, of a Webview or of a NativeWebview
// (window_system.h), on the main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"

namespace solvane::platform {

class Webview {
public:
    virtual ~Webview() = default;
    virtual const std::string& label() const = 0;
    virtual const std::string& windowLabel() const = 0;
    virtual Result<void> evaluateScript(std::string script) = 0;
    // Runs `then` on the main thread once every script handed over before
    // has run in the page, or once the page has had `patience` to run them
    // (a page that hangs does not hold up its caller); at once, later on the
    // main thread, when the page is gone. Main thread.
    virtual void afterScripts(std::chrono::milliseconds patience, std::function<void()> then) = 0;
};

// `then` made to run once, by the first of several callers (a page's answer
// or the end of its patience); the others do nothing. Main thread.
inline std::function<void()> firstCallOnly(std::function<void()> then) {
    return [once = std::make_shared<std::function<void()>>(std::move(then))] {
        if (auto f = std::exchange(*once, nullptr)) f();
    };
}

}  // namespace solvane::platform
