// How the Linux build installs an update: it replaces its own executable, but
// only with a new version that has shown that it runs here.
//
// The steps, each of which leaves a startable executable behind if either
// process is killed there:
//   1. the package is checked for this machine (`checkElfProgram`);
//   2. it is written beside the executable under a hidden name
//      (".<name>.update-XXXXXXXX"), flushed to disk, with the executable's
//      own mode;
//   3. it is started from there as a trial, with the application's
//      arguments and a channel back to this process;
//   4. once its window has loaded a page it says so on the channel, and the
//      staged file is renamed over the executable (one rename in the same
//      folder); the caller then ends this process.
// A new version that ends, crashes or stays silent past the limit is stopped,
// its file removed, and the caller is told what happened; this process and
// its executable go on as they were.
//
// Threading: `replaceExecutable` runs on the update command's thread and
// waits there; the trial functions run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "updater/package_file.h"

namespace solvane {

struct SelfReplace {
    std::filesystem::path executable;        // as recorded at start-up
    std::vector<std::string> args;           // handed to the new version
    std::chrono::milliseconds trialLimit{};  // for the new version to load its first page
    RandomBytes random;
};

// How long a new version may take to load its first page (this build's setting).
std::chrono::milliseconds updateTrialLimit();

// Installs `package` as described above; returns once the new version runs
// and has taken the executable's place. A folder the user may not write (a
// copy the system's package manager installed) fails with a text that says
// so, and nothing is changed.
Result<void> replaceExecutable(std::span<const std::uint8_t> package, const SelfReplace& how);

// In a new version started as a trial: takes the channel to its predecessor
// and the path its executable will have (which becomes the recorded path of
// this process) from the environment the predecessor set, and removes them
// from it. Call once at start-up, before any thread; nothing happens when
// this run is not a trial.
void joinUpdateTrial();

// Tells the predecessor that this version runs (its window has loaded a
// page). Only the first call of a trial does anything.
void reportUpdateRunning();

// Removes the staged copies beside `executable` that an installation killed
// half-way left (those of an installation in progress stay); how many went.
std::size_t sweepLeftStagedCopies(const std::filesystem::path& executable);

}  // namespace solvane
