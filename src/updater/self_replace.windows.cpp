// Windows installs through the installers (install.cpp); a Windows build
// never replaces its own executable and is never started as a trial.
#include "updater/self_replace.h"

namespace solvane {

std::chrono::milliseconds updateTrialLimit() {
    return std::chrono::milliseconds(0);
}

Result<void> replaceExecutable(std::span<const std::uint8_t>, const SelfReplace&) {
    return fail("replacing the executable is how the Linux build installs; Windows runs the installer");
}

void joinUpdateTrial() {}

void reportUpdateRunning() {}

std::size_t sweepLeftStagedCopies(const std::filesystem::path&) {
    return 0;
}

}  // namespace solvane
