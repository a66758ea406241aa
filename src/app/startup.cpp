/*
 * Brings the application up in a fixed order and then hands over to the event loop. The invoke key
 * comes first because the sender script and the builder must both get the same one, and the
 * plug-ins are registered before the context is made. The context, or the text of an exception
 * thrown while making it, comes back from its own thread through locals captured by reference.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/lifecycle.h"
#include "bridge/page_scripts.h"
#include "commands/groups.h"
#include "platform/os.h"

namespace solvane {

AppContext createContextOnThread(const StartupParts& parts) {
    std::optional<AppContext> context;
    std::optional<std::string> panic;
    auto started = platform::os().runOnNewThread("app-context", kContextThreadStack, [&] {
        // No exception may leave the thread's function, so both handlers turn it into text that
        // the calling thread reports.
        try {
            context.emplace(parts.createContext(parts.assets));
        } catch (const std::exception& e) {
            panic = e.what();
        } catch (...) {
            panic = "unknown error";
        }
    });
    if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
    if (panic) {
        std::string line = "the generated application context panicked during creation: " + *panic;
        // Line breaks in the exception's text become blanks to keep the report on one line: "a\nb"
        // is written as "a b".
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    if (!context) fatal("the application context thread ended without a result");
    return std::move(*context);
}

void run(StartupParts parts) {
    showFatalErrorsWith(parts.windows);
    const InvokeKey key = generateInvokeKey();
    auto script = prepareBridgeScript(scripts::senderTemplate(), key, parts.platform.osName);
    if (!script) fatal(script.error());

    // Lives until the process ends: the plug-ins end the process through it.
    static ProcessLifecycle* lifecycle = new ProcessLifecycle(parts.windows);
    ApplicationBuilder builder(std::move(*script), key);
    if (auto r = builder.plugin(processGroup(*lifecycle)); !r) fatal(r.error());
    if (auto r = builder.plugin(updaterGroup({.installer = parts.installer, .control = lifecycle, .caFile = {}})); !r)
        fatal(r.error());

    AppContext context = createContextOnThread(parts);

    auto app = buildApplication(std::move(builder), std::move(context));
    if (!app) fatal("error while running the application: " + app.error());
    // createWindows is moved out of parts only here, after createContextOnThread has used parts.
    runEventLoop(std::move(*app), parts.windows, std::move(parts.createWindows), *lifecycle);
}

}  // namespace solvane
