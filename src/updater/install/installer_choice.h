// This system's way of installing updates, chosen once: the application asks
// for it at start-up, beside its window system, and hands it to the update
// commands. One source file per system (installer_choice.<system>.cpp,
// picked by CMake); a new way of installing is added here and in this folder.
#pragma once

#include <memory>

#include "updater/install/installer.h"

namespace solvane {

std::shared_ptr<const UpdateInstaller> thisSystemsUpdateInstaller();

}  // namespace solvane
