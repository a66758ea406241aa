// How the Linux build installs an update: it replaces its own executable.
#include "app/update_installer_choice.h"

#include "updater/replaced_executable.h"

namespace solvane {

std::shared_ptr<const UpdateInstaller> thisSystemsUpdateInstaller() {
    return replacedExecutable();
}

}  // namespace solvane
