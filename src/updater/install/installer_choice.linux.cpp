// How the Linux build installs an update: a copy installed from the .deb
// hands the new .deb to the system's package installer; any other copy
// replaces its own executable.
#include "updater/install/installer_choice.h"

#include "updater/install/handed_package.h"
#include "updater/install/package_kind.h"
#include "updater/install/replaced_executable.h"

namespace solvane {

std::shared_ptr<const UpdateInstaller> thisSystemsUpdateInstaller() {
    if (installerKindName(installerKindMarker()) == "deb") return handedPackage();
    return replacedExecutable();
}

}  // namespace solvane
