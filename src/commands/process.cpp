// The "process" plug-in: exit and restart. Registered at start-up before the
// updater; its commands are not served yet, so both answer that the command
// is not found.
#include "commands/groups.h"

namespace solvane {

CommandGroup processGroup() {
    return CommandGroup("process");
}

}  // namespace solvane
