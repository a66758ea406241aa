// How the Linux build installs an update: it replaces its own executable, but
// only with a new version that has shown that it runs here, and keeps the
// version it replaced until the new one has started once by itself.
//
// The steps, each of which leaves a startable executable behind if either
// process is killed there:
//   1. the package is checked for this machine (`checkElfProgram`);
//   2. it is written beside the executable under a hidden name
//      (".<name>.update-XXXXXXXX"), flushed to disk, with the executable's
//      own mode;
//   3. it is started from there as a trial, with the application's
//      arguments and a channel back to this process;
//   4. once its window has loaded a page it says so on the channel; this
//      process hides its windows and watches it for a while longer (a
//      version that dies or freezes soon after its first page is no better
//      than one that never shows one): its main loop must say on the
//      channel that it still answers, at a steady pace;
//   5. the executable is kept as ".<name>.previous" (a hard link, else a
//      copy, with its mode), and the staged file is renamed over the
//      executable (one rename in the same folder); the caller then ends this
//      process.
// A new version that ends, crashes or stays silent past the limits is
// stopped, its file removed, and the caller is told what happened; this
// process and its executable go on as they were (its windows shown again).
//
// The kept version goes once the new one has started by itself and proved
// healthy: it loaded a page and its main loop then ran on without a silence
// for the grace period, or it was closed as asked (by the window or the
// page's exit or restart). Until then each start is counted
// (".<name>.starts", written before the window exists, removed once the
// start is healthy): a start that finds two counted starts that never
// proved healthy (they died, froze, or ended on their own) puts the kept
// version back, leaves a note (".<name>.undone") for it, and starts it in
// its place.
//
// Threading: `replaceExecutable` runs on the update command's thread and
// waits there; the start-up functions run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "updater/download/package_file.h"

namespace solvane {

// How long a new version may take to load its first page, how long it is
// watched after it (this build's settings), how often its main loop says
// that it still answers, and the longest silence allowed.
std::chrono::milliseconds updateTrialLimit();
std::chrono::milliseconds updateGraceLimit();
std::chrono::milliseconds updateHeartbeatPeriod();
std::chrono::milliseconds updateSilenceLimit();

struct SelfReplace {
    std::filesystem::path executable;        // as recorded at start-up
    std::vector<std::string> args;           // handed to the new version
    std::chrono::milliseconds trialLimit{};  // for the new version to load its first page
    std::chrono::milliseconds graceLimit{};  // for it to run on after that page
    // The longest the new version's main loop may stay silent in that time.
    std::chrono::milliseconds silenceLimit = updateSilenceLimit();
    RandomBytes random;
    // Hides (false) and shows again (true) this process's windows while the
    // new version is watched after its first page; may be empty.
    std::function<void(bool)> showWindows = {};
    // This process's own program (/proc/self/exe). When given, the
    // executable must still be it, when the installation starts and again
    // as it takes its place: a copy that another instance updated since this
    // one started is not installed over (and its update is never the
    // "previous" version kept). Empty: not checked.
    std::filesystem::path runningImage = {};
};

// Installs `package` as described above; returns once the new version runs
// and has taken the executable's place. A folder the user may not write (a
// copy the system's package manager installed) fails with a text that says
// so, and nothing is changed.
Result<void> replaceExecutable(std::span<const std::uint8_t> package, const SelfReplace& how);

// In a new version started as a trial: takes the channel to its predecessor
// and the path its executable will have (which becomes the recorded path of
// this process) from the environment the predecessor set, and removes them
// from it. Call once at start-up, before any thread; nothing happens when
// this run is not a trial. Whether it is one.
bool joinUpdateTrial();

// At a start-up that is not a trial, before the window exists: when a
// previous version is kept beside `executable`, counts this start, or, when
// two counted starts in a row never loaded a page, puts the previous version
// back in the executable's place and answers true: the caller then starts
// the executable again and ends (`version` is this build's, for the note).
bool guardStart(const std::filesystem::path& executable, std::string_view version);

// The first page of this run has loaded: a trial says so to its
// predecessor (`reportUpdateRunning`); from now on the main loop calls
// `healthTick`. Only the first call does anything.
void firstPageLoaded();
// Called on the main thread every `updateHeartbeatPeriod()` after the first
// page, for as long as it answers true: a trial tells its predecessor that
// it still answers; a counted start that has ticked without a silence for
// the grace period has proved healthy.
bool healthTick();
// The run ends because the window was closed or the page asked for it: a
// counted start has proved healthy (a version that ends on its own, dies
// or is killed never calls this).
void endAskedFor();
// What a counted start that proved healthy does beside `executable`: the
// count and the kept previous version go.
void startProvedHealthy(const std::filesystem::path& executable);

// An update that was undone because it did not start: the version that was
// taken away. Read once at start-up (the note is removed).
struct UndoneUpdate {
    std::string version;
};
std::optional<UndoneUpdate> takeUndoneUpdate(const std::filesystem::path& executable);

// Tells the predecessor that this version runs (its window has loaded a
// page); and then, again and again, that it still answers. Nothing happens
// when this run is not a trial; `reportUpdateAlive` answers false then, or
// once the predecessor is gone.
void reportUpdateRunning();
bool reportUpdateAlive();

// Removes the staged copies beside `executable` that an installation killed
// half-way left (those of an installation in progress stay, and so does the
// kept previous version); how many went.
std::size_t sweepLeftStagedCopies(const std::filesystem::path& executable);

}  // namespace solvane
