// The client's entry: start-up with the shell. Builds for testing pass extra
// command groups and permissions; the product passes none.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "bridge/command_group.h"

namespace solvane {

struct ClientExtras {
    std::function<void(AppContext&)> adjustContext;          // on the context thread, after the compiled-in context
    std::function<std::vector<CommandGroup>()> extraGroups;  // on the main thread, before the windows exist
};

// The event a page hears, as it listens, when this run is of a version put
// back because the update that replaced it did not start: { version (the
// update's), restoredVersion, message }.
inline constexpr std::string_view kUpdateUndoneEvent = "solvane://update-undone";

[[noreturn]] void runClient(int argc, char** argv, ClientExtras extras = {});

}  // namespace solvane
