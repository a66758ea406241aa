// The "process" plug-in: `exit` ends the application with a code, `restart`
// ends it and starts the executable again with the same arguments. Both only
// ask the event loop to end; the application does the rest when it has.
#include <climits>

#include "commands/groups.h"

namespace solvane {

CommandGroup processGroup(ProcessControl& control) {
    ProcessControl* process = &control;
    CommandGroup group("process");
    group
        .on("exit",
            [process](Invocation&, const CommandArgs& args) -> HandlerResult {
                const std::int32_t code = TRY(args.required<std::int32_t>("code"));
                if (!process->requestExit(code)) process->exitNow(code);  // the loop is gone: no answer
                return nullptr;
            })
        .on("restart", [process](Invocation&, const CommandArgs&) -> HandlerResult {
            process->restartOnExit();
            if (!process->requestExit(INT_MAX)) process->exitNow(INT_MAX);
            return nullptr;
        });
    return group;
}

}  // namespace solvane
