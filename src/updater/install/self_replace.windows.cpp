// Windows installs by launching installers (launchedInstaller(),
// launched_installer.cpp); a Windows build never replaces its own executable,
// is never started as a trial and keeps no previous version.
#include "updater/install/self_replace.h"

namespace solvane {

std::chrono::milliseconds updateTrialLimit() {
    return std::chrono::milliseconds(0);
}

Result<void> replaceExecutable(std::span<const std::uint8_t>, const SelfReplace&) {
    return fail("replacing the executable is how the Linux build installs; Windows runs the installer");
}

std::chrono::milliseconds updateGraceLimit() {
    return std::chrono::milliseconds(0);
}

std::chrono::milliseconds updateHeartbeatPeriod() {
    return std::chrono::milliseconds(0);
}

std::chrono::milliseconds updateSilenceLimit() {
    return std::chrono::milliseconds(0);
}

bool joinUpdateTrial() {
    return false;
}

bool guardStart(const std::filesystem::path&, std::string_view) {
    return false;
}

void firstPageLoaded() {}

bool healthTick() {
    return false;
}

void endAskedFor() {}

void startProvedHealthy(const std::filesystem::path&) {}

std::optional<UndoneUpdate> takeUndoneUpdate(const std::filesystem::path&) {
    return std::nullopt;
}

void reportUpdateRunning() {}

bool reportUpdateAlive() {
    return false;
}

std::size_t sweepLeftStagedCopies(const std::filesystem::path&) {
    return 0;
}

}  // namespace solvane
