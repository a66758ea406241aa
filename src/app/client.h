// The client's entry: start-up with the shell. Builds for testing pass extra
// command groups and permissions; the product passes none.
#pragma once

#include <functional>
#include <vector>

#include "app/app_config.h"
#include "bridge/command_group.h"

namespace solvane {

struct ClientExtras {
    std::function<void(AppContext&)> adjustContext;          // on the context thread, after the compiled-in context
    std::function<std::vector<CommandGroup>()> extraGroups;  // on the main thread, before the windows exist
};

[[noreturn]] void runClient(int argc, char** argv, ClientExtras extras = {});

}  // namespace solvane
