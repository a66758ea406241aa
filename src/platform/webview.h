// What the core needs of a web view: its labels and a way to run a script in
// its page.
//
// Threading: every member may be called from any thread. `evaluateScript`
// queues the script for the page and fails when the page is gone.
#pragma once

#include <string>

#include "base/result.h"

namespace solvane::platform {

class Webview {
public:
    virtual ~Webview() = default;
    virtual const std::string& label() const = 0;
    virtual const std::string& windowLabel() const = 0;
    virtual Result<void> evaluateScript(std::string script) = 0;
};

}  // namespace solvane::platform
