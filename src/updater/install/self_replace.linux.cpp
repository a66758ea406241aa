// The Linux build's installation with a trial run of the new version (see
// self_replace.h).
#include "updater/install/self_replace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "base/build_values.h"
#include "base/file_io.h"
#include "base/owned.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/os.h"
#include "updater/install/elf_program.h"
#include "updater/install/payload_identity.h"

extern char** environ;

namespace solvane {
namespace {

namespace fs = std::filesystem;

// The environment variable through which a predecessor hands a trial its
// channel and the executable's path: "<descriptor>:<path>".
constexpr std::string_view kTrialVariable = "SOLVANE_UPDATE_TRIAL";
// What a trial says on the channel: once that its first page has loaded,
// then, from its main loop, that it still answers.
constexpr std::string_view kRunning = "running\n", kAlive = "alive\n";

// The channel of this process to its predecessor while it is a trial: set
// once at start-up, closed when the predecessor is gone.
std::atomic<int> gTrialChannel{-1};

void closeDescriptor(int fd) {
    ::close(fd);
}
using Descriptor = Owned<int, -1, closeDescriptor>;

// The hidden files beside the executable: ".<name><suffix>".
fs::path beside(const fs::path& executable, std::string_view suffix) {
    return executable.parent_path() / ("." + executable.filename().string() + std::string(suffix));
}

std::string stagedPrefix(const fs::path& executable) {
    return beside(executable, ".update-").filename().string();
}

// The previous version, kept until the new one has started by itself; the
// count of starts that have not yet reached a page; the note that an update
// was undone; the prefix of a link to the previous version being made.
constexpr std::string_view kPrevious = ".previous", kStarts = ".starts", kUndone = ".undone",
                           kPreviousPending = ".previous-";

// Eight random hexadecimal digits for a new file's name.
std::string randomSuffix(const RandomBytes& random) {
    std::uint8_t bytes[4];
    random(bytes);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return suffix;
}

void syncFolder(const fs::path& folder) {
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// The new version's file beside the executable; removed with this object
// unless it has been renamed into place.
class StagedCopy {
public:
    StagedCopy(fs::path path, Descriptor lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    StagedCopy(StagedCopy&& other) noexcept : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    StagedCopy& operator=(StagedCopy&&) = delete;
    ~StagedCopy() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    void placed() { path_.clear(); }

private:
    fs::path path_;
    Descriptor lock_;  // holds an advisory lock, so that no sweep takes the file meanwhile
};

std::string notWritable(const fs::path& folder) {
    return "cannot install the update: the folder " + pathText(folder) +
           " is not writable by this user (a copy installed by the system's package manager is updated by the "
           "package manager)";
}

Result<void> writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoText(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes the package under a new hidden name beside the executable, flushed
// to disk, with `mode`.
Result<StagedCopy> stage(const fs::path& executable, std::span<const std::uint8_t> package, mode_t mode,
                         const RandomBytes& random) {
    const fs::path folder = executable.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path path = folder / (stagedPrefix(executable) + randomSuffix(random));
        Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) {
            if (errno == EEXIST) continue;
            if (errno == EACCES || errno == EPERM || errno == EROFS) return fail(notWritable(folder));
            return fail(errnoText(errno));
        }
        // A second descriptor, read-only, holds the lock: the one that writes
        // must be closed before the file can be started.
        Descriptor lock(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const int lockFd = lock.get();
        StagedCopy staged(path, std::move(lock));
        if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) return fail(errnoText(errno));
        TRY(writeAll(out.get(), package));
        if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) return fail(errnoText(errno));
        return staged;
    }
    return fail("too many temporary files exist");
}

std::string howItEnded(int status) {
    if (WIFEXITED(status)) return "it ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "it was ended by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status));
    return "it stopped";
}

// Waits up to `limit` for the child to end; its status, or nothing.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stop(pid_t pid) {
    ::kill(-pid, SIGKILL);  // its process group: the new version and what it started
    ::kill(pid, SIGKILL);
    (void)reap(pid, std::chrono::seconds(5));
}

std::string refused(const std::string& why) {
    return "the update was not installed: the new version " + why + "; this version stays";
}

// Starts the staged copy as a trial; its process id and this end of the channel.
Result<std::pair<pid_t, Descriptor>> startTrial(const fs::path& program, const fs::path& executable,
                                                const std::vector<std::string>& args) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(errnoText(errno));
    Descriptor ours(ends[0]), theirs(ends[1]);

    // It runs as the executable it is about to become (its name in process
    // listings, its argv[0]); the file started is the staged copy.
    std::vector<std::string> owned{executable.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(kTrialVariable) + "=")) environment.emplace_back(*e);
    environment.push_back(std::string(kTrialVariable) + "=" + std::to_string(theirs.get()) + ":" + executable.string());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), theirs.get());  // kept open across exec
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the new version outlives this process.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return fail(refused("could not be started: " + errnoText(err)));
    return std::pair(pid, std::move(ours));
}

// Waits until the trial reports that it runs; otherwise what happened. The
// process is watched as well as the channel (a new version that dies while
// something it started keeps the channel open has ended all the same), and
// anything on the channel but the report is a failed trial at once.
Result<void> awaitRunning(pid_t pid, int channel, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string heard;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            stop(pid);  // what it started, in its group
            return fail(refused("did not start here (" + howItEnded(status) + ")"));
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stop(pid);
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            return fail(refused("did not load its first page within " + std::to_string(seconds) + " seconds"));
        }
        pollfd waiting{channel, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // (the process is looked at again)
        char buffer[16];
        const ssize_t n = ::read(channel, buffer, std::min(sizeof buffer, kRunning.size() - heard.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            heard.append(buffer, static_cast<std::size_t>(n));
            if (!kRunning.starts_with(heard)) {
                stop(pid);
                return fail(refused("said something else than that it runs"));
            }
            if (heard == kRunning) return {};
            continue;
        }
        // The channel closed before the report: the new version ended (or
        // let go of it and is stopped now).
        const auto ended = reap(pid, std::chrono::seconds(5));
        if (!ended) {
            stop(pid);
            return fail(refused("closed its channel without saying that it runs"));
        }
        return fail(refused("did not start here (" + howItEnded(*ended) + ")"));
    }
}

// Watches a new version that has loaded its first page for `grace` more:
// it must stay up, and its main loop must say that it still answers at
// least once every `silence`. What went wrong, if anything (the version is
// stopped then).
Result<void> watchGrace(pid_t pid, int channel, std::chrono::milliseconds grace, std::chrono::milliseconds silence) {
    const auto seconds = [](std::chrono::milliseconds d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    const auto duration = [&](std::chrono::milliseconds d) {
        return d.count() % 1000 == 0 ? seconds(d) + " seconds" : std::to_string(d.count()) + " milliseconds";
    };
    const auto endedSoon = [&](int status) {
        stop(pid);  // what it started, in its group
        return fail(
            refused("ended within " + seconds(grace) + " seconds of its first page (" + howItEnded(status) + ")"));
    };
    const auto start = std::chrono::steady_clock::now(), deadline = start + grace;
    auto heard = start;
    std::size_t into = 0;  // how much of the current "alive" line has come
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return endedSoon(status);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {};
        if (now - heard > silence) {
            stop(pid);
            return fail(refused("stopped answering within " + seconds(grace) + " seconds of its first page (its " +
                                "window did not respond for " + duration(silence) + ")"));
        }
        pollfd waiting{channel, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(channel, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // The channel closed: it ended (or let go of it and is stopped now).
            if (const auto ended = reap(pid, std::chrono::seconds(5))) return endedSoon(*ended);
            stop(pid);
            return fail(refused("closed its channel within " + seconds(grace) + " seconds of its first page"));
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != kAlive[into]) {
                stop(pid);
                return fail(refused("said something else than that it still answers"));
            }
            if (++into == kAlive.size()) {
                into = 0;
                heard = std::chrono::steady_clock::now();
            }
        }
    }
}

// Keeps the executable as the previous version beside it: a hard link (the
// same file, so the same mode) made under a new name and renamed into place,
// or a copy where the file system has no links.
Result<void> keepPrevious(const fs::path& executable, const RandomBytes& random) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path pending = beside(executable, std::string(kPreviousPending) + randomSuffix(random));
        if (::link(executable.c_str(), pending.c_str()) != 0) {
            if (errno == EEXIST) continue;
            if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP)
                return fail(errnoText(errno));
            std::error_code ec, ignored;
            if (!fs::copy_file(executable, pending, ec) || ec) {
                fs::remove(pending, ignored);  // (the copy's error is the one told)
                return fail(ec ? ioErrorText(ec) : "the executable could not be copied");
            }
        }
        std::error_code ec, ignored;
        fs::rename(pending, beside(executable, kPrevious), ec);
        if (ec) {
            fs::remove(pending, ignored);  // (the rename's error is the one told)
            return fail(ioErrorText(ec));
        }
        // A count left from an earlier update is not this one's.
        fs::remove(beside(executable, kStarts), ec);
        return {};
    }
    return fail("too many temporary files exist");
}

// Shows the windows again when the new version does not take over.
class HiddenWindows {
public:
    explicit HiddenWindows(const std::function<void(bool)>& show) : show_(show) {
        if (show_) show_(false);
    }
    HiddenWindows(const HiddenWindows&) = delete;
    HiddenWindows& operator=(const HiddenWindows&) = delete;
    ~HiddenWindows() {
        if (show_ && !keep_) show_(true);
    }
    void keepHidden() { keep_ = true; }

private:
    const std::function<void(bool)>& show_;
    bool keep_ = false;
};

// The start that `guardStart` counted, until it proves healthy (main thread).
std::optional<fs::path> gCountedStart;

// Whether the executable is still the program this process runs: another
// instance of the same copy may have updated it meanwhile.
Result<void> stillThisProgram(const SelfReplace& how) {
    if (how.runningImage.empty()) return {};
    struct stat running {
    }, installed{};
    if (::stat(how.runningImage.c_str(), &running) != 0 || ::stat(how.executable.c_str(), &installed) != 0)
        return fail(errnoText(errno));
    if (running.st_dev == installed.st_dev && running.st_ino == installed.st_ino) return {};
    std::string version = "another version";
    if (auto mapped = platform::MappedFile::open(how.executable))
        if (auto stamp = programStamp(mapped->span(), "version", 64)) version = *stamp;
    return fail("cannot install the update: this copy was updated to " + version +
                " by another instance since this one started; restart it to use that version");
}

// The commit: the executable is kept as the previous version, and the staged
// copy renamed over it (one rename in the folder). Killed at any point, it
// leaves a startable executable.
Result<void> commit(StagedCopy& staged, const SelfReplace& how) {
    TRY(stillThisProgram(how));
    if (auto kept = keepPrevious(how.executable, how.random); !kept)
        return fail(refused("could not take the place of this one: " + kept.error()));
    std::error_code ec;
    fs::rename(staged.path(), how.executable, ec);
    if (ec) return fail(ioErrorText(ec));
    staged.placed();
    syncFolder(how.executable.parent_path());  // the renames on disk too
    return {};
}

// The roll back: the kept previous version is renamed over the executable,
// and a note of the `version` undone is left for it.
Result<void> rollBack(const fs::path& executable, std::string_view version) {
    std::error_code ec;
    fs::rename(beside(executable, kPrevious), executable, ec);
    if (ec) return fail(ioErrorText(ec));
    (void)platform::replaceFileWith(beside(executable, kUndone),
                                    {reinterpret_cast<const std::uint8_t*>(version.data()), version.size()});
    fs::remove(beside(executable, kStarts), ec);
    syncFolder(executable.parent_path());
    return {};
}

// One installation per copy at a time, across instances: an advisory lock on
// the executable's folder, held from before the staging to the end of this
// process (or of a failed installation). Another instance of the copy that
// is installing meanwhile is told so at once.
Result<Descriptor> lockTheCopy(const fs::path& executable) {
    Descriptor folder(::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(errnoText(errno));
    if (flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(
                "cannot install the update: another instance of this copy is installing an update now; restart "
                "this one once it has finished");
        return fail(errnoText(errno));
    }
    return folder;
}

}  // namespace

std::chrono::milliseconds updateTrialLimit() {
    return std::chrono::seconds(buildValues().updateTrialSeconds);
}

std::chrono::milliseconds updateGraceLimit() {
    return std::chrono::seconds(buildValues().updateGraceSeconds);
}

std::chrono::milliseconds updateHeartbeatPeriod() {
    return std::chrono::milliseconds(250);
}

std::chrono::milliseconds updateSilenceLimit() {
    return std::chrono::seconds(2);
}

Result<void> replaceExecutable(std::span<const std::uint8_t> package, const SelfReplace& how) {
    TRY(checkElfProgram(package, thisMachine()));
    static Descriptor held;  // (kept to the end: the process ends once the new version has taken over)
    Descriptor lock = TRY(lockTheCopy(how.executable));
    TRY(stillThisProgram(how));
    struct stat installed {};
    if (::stat(how.executable.c_str(), &installed) != 0) return fail(errnoText(errno));
    StagedCopy staged = TRY(stage(how.executable, package, installed.st_mode & 07777, how.random));

    auto [pid, channel] = TRY(startTrial(staged.path(), how.executable, how.args));
    TRY(awaitRunning(pid, channel.get(), how.trialLimit));

    // It runs; it is watched a while longer, with this process out of sight.
    HiddenWindows hidden(how.showWindows);
    TRY(watchGrace(pid, channel.get(), how.graceLimit, how.silenceLimit));

    if (auto committed = commit(staged, how); !committed) {
        stop(pid);
        return committed;
    }
    hidden.keepHidden();
    held = std::move(lock);  // until this process ends, after the hand-over
    return {};
}

bool joinUpdateTrial() {
    const char* value = std::getenv(std::string(kTrialVariable).c_str());
    if (!value) return false;
    const std::string text(value);
    ::unsetenv(std::string(kTrialVariable).c_str());  // not handed on to what this process starts
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    const long fd = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + colon || fd < 0 || fd > INT32_MAX) return false;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    gTrialChannel.store(static_cast<int>(fd));
    platform::setExecutablePath(text.substr(colon + 1));
    return true;
}

bool guardStart(const fs::path& executable, std::string_view version) {
    const fs::path previous = beside(executable, kPrevious), starts = beside(executable, kStarts);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(previous, ec))) {
        fs::remove(starts, ec);  // (a count without a kept version counts nothing)
        return false;
    }
    int counted = 0;
    if (auto text = platform::readRegularFile(starts, 16)) {
        const std::string_view digits(reinterpret_cast<const char*>(text->data()), text->size());
        if (auto n = parseDecimal(digits); n && *n < 1000) counted = static_cast<int>(*n);
    }
    if (counted >= 2) {
        // Two starts in a row never showed a page: the update is rolled back.
        if (auto undone = rollBack(executable, version); !undone)
            std::fprintf(stderr, "could not put the previous version back: %s\n", undone.error().c_str());
        else
            return true;
    }
    // Counted before anything that may fail; cleared once this start has
    // proved healthy (`healthTick`, `endAskedFor`).
    // (In one step: a start killed meanwhile leaves the count it found.)
    const std::string count = std::to_string(counted + 1);
    (void)platform::replaceFileWith(starts, {reinterpret_cast<const std::uint8_t*>(count.data()), count.size()});
    gCountedStart = executable;
    return false;
}

namespace {

// How this run is doing since its first page (main thread): when the page
// loaded, and when the main loop last ticked; a counted start is healthy
// once it has ticked for the grace period without a silence.
struct RunHealth {
    bool pageShown = false;
    std::chrono::steady_clock::time_point answeringSince, lastTick;
};
RunHealth gHealth;

}  // namespace

void firstPageLoaded() {
    if (std::exchange(gHealth.pageShown, true)) return;
    gHealth.answeringSince = gHealth.lastTick = std::chrono::steady_clock::now();
    reportUpdateRunning();
}

bool healthTick() {
    if (!gHealth.pageShown) return false;
    const auto now = std::chrono::steady_clock::now();
    // A silence of the main loop starts the watch again.
    if (now - gHealth.lastTick > updateSilenceLimit()) gHealth.answeringSince = now;
    gHealth.lastTick = now;
    const bool trial = reportUpdateAlive();
    if (gCountedStart && now - gHealth.answeringSince >= updateGraceLimit())
        startProvedHealthy(*std::exchange(gCountedStart, std::nullopt));
    return trial || gCountedStart.has_value();
}

void endAskedFor() {
    if (gCountedStart) startProvedHealthy(*std::exchange(gCountedStart, std::nullopt));
}

void startProvedHealthy(const fs::path& executable) {
    // This version has started by itself and run well: the previous one goes.
    std::error_code ec;
    fs::remove(beside(executable, kStarts), ec);
    fs::remove(beside(executable, kPrevious), ec);
}

std::optional<UndoneUpdate> takeUndoneUpdate(const fs::path& executable) {
    const fs::path note = beside(executable, kUndone);
    auto text = platform::readRegularFile(note, 64);
    std::error_code ec;
    fs::remove(note, ec);
    if (!text) return std::nullopt;
    std::string version(reinterpret_cast<const char*>(text->data()), text->size());
    if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
        }))
        return std::nullopt;
    return UndoneUpdate{std::move(version)};
}

namespace {

// Sends `line` on the trial channel; a predecessor that is gone closes it
// (this version runs all the same). Whether it was sent.
bool sendOnTrialChannel(std::string_view line) {
    const int fd = gTrialChannel.load();
    if (fd < 0) return false;
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(line.size()))
        return true;
    if (errno == EAGAIN || errno == EINTR) return true;  // (a predecessor that reads late: the next one goes)
    int open = fd;
    if (gTrialChannel.compare_exchange_strong(open, -1)) ::close(fd);
    return false;
}

}  // namespace

void reportUpdateRunning() {
    (void)sendOnTrialChannel(kRunning);
}

bool reportUpdateAlive() {
    return sendOnTrialChannel(kAlive);
}

std::size_t sweepLeftStagedCopies(const fs::path& executable) {
    const std::string prefix = stagedPrefix(executable),
                      pending = beside(executable, kPreviousPending).filename().string();
    // The next content of the count or the note, left by a start killed as
    // it wrote it (platform::replaceFileWith); one a minute old is nobody's.
    const std::string nextCount = beside(executable, kStarts).filename().string() + ".next-",
                      nextNote = beside(executable, kUndone).filename().string() + ".next-";
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name.starts_with(nextCount) || name.starts_with(nextNote)) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                std::time(nullptr) - info.st_mtime > 60 && ::unlink(path.c_str()) == 0)
                ++removed;
            continue;
        }
        if (!name.starts_with(prefix) && !name.starts_with(pending)) continue;
        Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // an installation in progress holds it
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace solvane
