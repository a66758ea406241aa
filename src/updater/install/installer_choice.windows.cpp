// How the Windows build installs an update: it launches the new version's installer.
#include "updater/install/installer_choice.h"

#include "updater/install/launched_installer.h"

namespace solvane {

std::shared_ptr<const UpdateInstaller> thisSystemsUpdateInstaller() {
    return launchedInstaller();
}

}  // namespace solvane
