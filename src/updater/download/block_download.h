// A package built from the blocks of an older file: the package's block map
// (published beside it) names its blocks; those the older file has are
// copied from it, the rest fetched as byte ranges (range_fetch.h), and the
// whole is hashed for the signature while it is put together.
//
// Threading: runs on the download's thread, with a thread of its own for the
// hash; one build from blocks at a time in the process.
#pragma once

#include "base/result.h"
#include "updater/download/package_transfer.h"

namespace solvane {

// Builds the package from the blocks of the old file that its map names and
// ranges of the rest; true when it is built and verified. A map that is not
// there or not sound, an old file that cannot be read, or any fault on the
// way leaves the file empty for a whole download (false); the page's time
// running out or the page going ends the download (an error).
Result<bool> buildFromBlocks(PackageTransfer& transfer);

}  // namespace solvane
