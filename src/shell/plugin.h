// A command plug-in: a named command group with its own initialisation.
#pragma once

#include <string_view>

#include "bridge/command.h"
#include "shell/result.h"

namespace solvane {

class Application;

class Plugin : public CommandGroup {
public:
    virtual std::string_view name() const = 0;
    // Runs once during the build step, on the main thread; reads the plug-in's
    // entry of the configuration's `plugins` section.
    virtual Result<void> initialize(Application& app) = 0;
    bool handle(Invocation&) override { return false; }
};

}  // namespace solvane
