// The whole package in one transfer, resumed from the bytes it has when the
// transfer is cut short.
//
// Threading: runs on the download's thread.
#pragma once

#include "base/result.h"
#include "updater/download/package_transfer.h"

namespace solvane {

// The whole package in one transfer, resumed when it is cut short.
Result<void> downloadWhole(PackageTransfer& transfer);

}  // namespace solvane
