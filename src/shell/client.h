// The client's entry: start-up with the shell. Builds for testing pass extra
// command groups and permissions; the product passes none.
#pragma once

#include <functional>

#include "shell/app_config.h"

namespace solvane {

class Bridge;
class Shell;

struct ClientExtras {
    std::function<void(AppContext&)> adjustContext;  // on the context thread, after the compiled-in context
    std::function<void(Shell&, Bridge&)> addGroups;  // on the main thread, before the windows exist
};

[[noreturn]] void runClient(int argc, char** argv, ClientExtras extras = {});

}  // namespace solvane
