// The application's choice of how updates are installed, made once at
// start-up beside its window system: one source file per system
// (update_installer.<system>.cpp, picked by CMake).
#pragma once

#include <memory>

#include "updater/update_installer.h"

namespace solvane {

std::shared_ptr<const UpdateInstaller> thisSystemsUpdateInstaller();

}  // namespace solvane
