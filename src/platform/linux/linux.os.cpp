// Linux operating-system services.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file_io.h"
#include "platform/os.h"
#include "platform/proxy_text.h"

// Implements the OsServices interface on Linux: random bytes, threads, child processes, known
// folders, proxies and version text. Callers reach the one LinuxOs instance through os(); it has
// no fields, and the state it reports, the arguments and the executable's path, sits in two
// globals without a lock, which is why they are set before other threads start. startProcess and
// runAndWait share the private spawn, which differs between them only in the file actions passed.
// Failures mostly come back as a Result or an empty optional.
extern char** environ;

namespace solvane::platform {
namespace {

// Written once by main before any other thread exists; read-only after.
std::vector<std::string> gArgs;  // the bytes received: a restart hands on exactly these
// The error_code overload keeps a failure as a value: this runs during static initialization,
// where an escaping exception would end the program.
Result<std::filesystem::path> readExePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ioErrorText(ec));
    return path;
}
// The executable's path, read as the program is loaded: once the file is
// replaced (an update, the package manager), /proc/self/exe names "… (deleted)".
Result<std::filesystem::path> gExe = readExePath();  // set again only before any thread

// Lives on the stack of runOnNewThread, which joins the thread before returning, so the raw
// pointer given to threadMain stays valid throughout.
struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* threadMain(void* raw) {
    auto* start = static_cast<ThreadStart*>(raw);
    os().setThreadDescription(start->name);
    start->body();
    return nullptr;
}

class LinuxOs final : public OsServices {
public:
    void randomBytes(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        // getrandom may fill less than was asked or be interrupted by a signal, so the loop
        // continues from the bytes already written.
        while (done < out.size()) {
            const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::terminate();  // the kernel's generator does not fail
            }
            done += static_cast<std::size_t>(n);
        }
    }

    unsigned usableProcessors() override {
        // The affinity mask counts the processors this process may run on: limited to 2 of 8, it
        // gives 2. If the mask cannot be read, the hardware count is used, and both ways the
        // result is at least 1.
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }

    void setThreadDescription(std::string_view name) override {
        // The main thread's name is the process's name in listings (pgrep,
        // ps): it keeps the executable's.
        if (gettid() == getpid()) return;
        // The kernel keeps 15 bytes of a thread name.
        std::string shortName(name.substr(0, 15));
        // A longer name would be rejected, not shortened, hence the cut above. The copy also
        // supplies the terminating null that a string_view need not have.
        pthread_setname_np(pthread_self(), shortName.c_str());
    }

    Result<void> runOnNewThread(std::string_view name, std::size_t stackBytes, std::function<void()> body) override {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // pthread calls return their error number instead of setting errno, so err is what gets
        // reported. A size below the system's minimum is refused here, before a thread exists.
        if (int err = pthread_attr_setstacksize(&attr, stackBytes); err != 0) {
            pthread_attr_destroy(&attr);
            return fail(errnoText(err));
        }
        ThreadStart start{std::string(name), std::move(body)};
        pthread_t thread;
        const int err = pthread_create(&thread, &attr, threadMain, &start);
        pthread_attr_destroy(&attr);
        if (err != 0) return fail(errnoText(err));
        // Blocks until body has finished, so what body captured by reference from the caller stays
        // alive.
        pthread_join(thread, nullptr);
        return {};
    }

    std::filesystem::path tempDir() override {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path("/tmp") : dir;
    }

    Result<std::filesystem::path> currentExe() override { return gExe; }
    // The kernel's link to the running file (even when its name now holds another).
    std::filesystem::path runningImage() override { return "/proc/self/exe"; }

    std::vector<std::string> args() override { return gArgs; }

    std::optional<std::string> environmentVariable(std::string_view name) override {
        // The name is copied to get a terminating null. An unset variable gives nullopt, while one
        // set to nothing gives an empty string.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    }

    Result<void> startProcess(const std::filesystem::path& program, const std::vector<std::string>& args) override {
        TRY(spawn(program, args, nullptr));
        return {};
    }

    Result<ProgramRun> runAndWait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds patience) override {
        int out[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child; the duplicates made
        // below as 1 and 2 do not carry the flag, so output and errors arrive in one stream.
        if (pipe2(out, O_CLOEXEC) != 0) return fail(errnoText(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        auto spawned = spawn(program, args, &actions);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end must go, or the pipe would never report its end while this
        // process holds it open.
        close(out[1]);
        if (!spawned) {
            close(out[0]);
            return spawned.takeError();
        }
        const pid_t pid = *spawned;
        // What it writes is read as it comes (a program it starts may keep
        // the stream open long after it has ended itself).
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        ProgramRun run;
        const auto drain = [&] {
            char buffer[4096];
            ssize_t n;
            // Reading goes on past the cap, discarding the rest, because a full pipe would block
            // the program. The size is tested before the append, so the output can overshoot:
            // 65535 bytes plus a full chunk of 4096 makes 69631.
            while ((n = read(out[0], buffer, sizeof buffer)) > 0)
                if (run.output.size() < 65536) run.output.append(buffer, static_cast<std::size_t>(n));
        };
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // An exit code is passed on as it is, and death by a signal becomes 128 plus its
                // number: SIGKILL (9) gives 137.
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // The program is left running when patience runs out, and run.status is not
                // assigned. The detached thread captures only the pid, so it can outlive this
                // call.
                std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();  // reaped when it ends
                break;
            }
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The loop leaves before its own drain, so this picks up what was written since the last
        // pass.
        drain();
        close(out[0]);
        return run;
    }

    Result<void> openFile(const std::filesystem::path& file, const std::string&) override {
        // Installers are opened by the Windows shell; the Linux build replaces
        // its own executable instead and opens nothing.
        return fail("cannot open " + file.string() + ": opening installers is a Windows feature");
    }

    Result<std::filesystem::path> knownFolder(std::string_view name) override {
        struct Special {
            std::string_view name;
            GUserDirectory dir;
        };
        static constexpr Special kSpecial[] = {
            {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
            {"download", G_USER_DIRECTORY_DOWNLOAD}, {"audio", G_USER_DIRECTORY_MUSIC},
            {"picture", G_USER_DIRECTORY_PICTURES},  {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
            {"video", G_USER_DIRECTORY_VIDEOS},      {"template", G_USER_DIRECTORY_TEMPLATES},
        };
        const char* found = nullptr;
        // Holds the composed font path, since found only points at text and must stay valid until
        // the return.
        std::string owned;
        if (name == "home")
            found = g_get_home_dir();
        else if (name == "data" || name == "localData")
            found = g_get_user_data_dir();
        else if (name == "config")
            found = g_get_user_config_dir();
        else if (name == "cache")
            found = g_get_user_cache_dir();
        else if (name == "runtime")
            found = g_get_user_runtime_dir();
        else if (name == "font") {
            owned = std::string(g_get_user_data_dir()) + "/fonts";
            found = owned.c_str();
        } else {
            for (const auto& s : kSpecial)
                if (s.name == name) found = g_get_user_special_dir(s.dir);
        }
        // Covers an unrecognized name as well as a special folder the user's configuration does
        // not define, for which GLib returns null.
        if (!found || !*found) return fail("unknown path");
        return std::filesystem::path(found);
    }

    std::optional<Proxy> proxyFor(const std::string& url) override {
        // The web view's network process asks the same resolver.
        GError* error = nullptr;
        gchar** found = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
        if (!found) {
            g_clear_error(&error);
            return std::nullopt;
        }
        std::optional<Proxy> proxy;
        // The first entry that proxyFromGioUri accepts decides. If its text is empty the search
        // still stops, and the result is no proxy rather than a later entry.
        for (gchar** uri = found; *uri; ++uri) {
            if (auto usable = proxyFromGioUri(*uri)) {
                if (!usable->empty()) proxy = Proxy{std::move(*usable)};
                break;
            }
        }
        g_strfreev(found);
        return proxy;
    }

    std::string platformVersion() override {
        utsname u{};
        if (uname(&u) != 0) return "unknown";
        return std::string(u.sysname) + " " + u.release;
    }

private:
    // Starts `program` with `args` in a session of its own (it does not end
    // with this process), with `actions` on its file descriptors.
    static Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const posix_spawn_file_actions_t* actions) {
        // Owns the strings that argv points into. The pointers are taken only once owned is
        // complete, since growing the vector could move the strings, and owned must live until
        // posix_spawn returns.
        std::vector<std::string> owned;
        owned.push_back(program.string());
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid;
        // The program is used as a path, with no search through PATH. The error comes back as the
        // return value, and pid is meaningful only when that is 0.
        const int err = posix_spawn(&pid, owned[0].c_str(), actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (err != 0) return fail(errnoText(err));
        return pid;
    }
};

}  // namespace

OsServices& os() {
    // Constructed on the first call; the language makes that initialization happen once even when
    // threads race to it.
    static LinuxOs instance;
    return instance;
}

void setProcessArguments(int argc, char** argv) {
    // Skips the program's own name: {"app", "-v"} stores {"-v"}. With argc 0 both ends are argv,
    // giving an empty list instead of a reversed range.
    gArgs.assign(argv + std::min(argc, 1), argv + argc);
}

void setExecutablePath(std::filesystem::path path) {
    // Replaces whatever readExePath found, a stored failure included, and currentExe returns the
    // new path from then on.
    gExe = std::move(path);
}

}  // namespace solvane::platform
