// The installation that replaces this executable (Linux): the new executable
// checked for this machine, started beside the running one for a trial, and
// put in its place once it runs (self_replace.h). Built on every system: its
// checks are tested there too.
//
// Threading: runs on the thread of the update command that installs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "updater/download/package_file.h"
#include "updater/install/elf_program.h"
#include "updater/install/installer.h"

namespace solvane {

// Whether this Linux copy may replace itself: a copy delivered as a system
// package ("deb", "rpm": its installer kind) belongs to the package manager,
// and the update says so before anything is downloaded.
Result<void> checkSelfReplaceable(std::string_view installerKind);

// The installer that replaces this executable with the new version after
// its trial run; until the new version runs, this one stays as it is.
std::shared_ptr<const UpdateInstaller> replacedExecutable();

}  // namespace solvane
