// The "process" command group: exit and restart.
#pragma once

#include <memory>

#include "shell/plugin.h"

namespace solvane {

std::unique_ptr<Plugin> makeProcessPlugin();

}  // namespace solvane
