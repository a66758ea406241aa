// The operating-system half of the platform layer. One implementation is
// linked into each executable (linux.os.cpp here, win32.os.cpp on Windows);
// the core reaches it through `platform::os()`. Every member is safe to call
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace solvane::platform {

class OsServices {
public:
    virtual ~OsServices() = default;

    // Fills `out` from the kernel's cryptographic random generator.
    virtual void randomBytes(std::span<std::uint8_t> out) = 0;
    // Names the calling thread for debuggers and process listings.
    virtual void setThreadDescription(std::string_view name) = 0;
    // How many processors this process may run on (its affinity, which
    // may be fewer than the machine's); at least 1.
    virtual unsigned usableProcessors() = 0;
    // Runs `body` on a new thread with the given name and stack size and waits
    // for it to finish. Fails with the operating system's message when the
    // thread cannot be created.
    virtual Result<void> runOnNewThread(std::string_view name, std::size_t stackBytes, std::function<void()> body) = 0;
    virtual std::filesystem::path tempDir() = 0;
    // The executable's path as recorded at start-up (it names the same file
    // after an update has replaced the one that runs).
    virtual Result<std::filesystem::path> currentExe() = 0;
    // A path that opens the very file this process runs from, whatever has
    // since been put at `currentExe` (read, for instance, as the older
    // version a download takes blocks from).
    virtual std::filesystem::path runningImage() = 0;
    // The arguments the process was started with, without the program path,
    // as captured at start-up and exactly as received: the bytes on Linux, the
    // wide strings on Windows in generalised UTF-8 (`utf16Exact`), which
    // `startProcess` and `openFile` turn back into the same wide strings.
    virtual std::vector<std::string> args() = 0;
    // An environment variable's value in the exact form of `args`; nothing
    // when it is not set.
    virtual std::optional<std::string> environmentVariable(std::string_view name) = 0;
    // Starts a program with arguments as a new, independent process (its own
    // session: it outlives this one); does not wait for it.
    virtual Result<void> startProcess(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
    // Runs a program with arguments (in a session of its own) and waits for
    // it, at most `patience`: its exit status (128 + the signal for one a
    // signal ended) and what it wrote on its output and error streams, or no
    // status when it still runs by then (it is left to run on).
    struct ProgramRun {
        std::optional<int> status;
        std::string output;
    };
    virtual Result<ProgramRun> runAndWait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds patience) = 0;
    // Asks the system's shell to open a file with one parameter string (an
    // installer and its command line).
    virtual Result<void> openFile(const std::filesystem::path& file, const std::string& parameters) = 0;
    // A folder of the user's or the system's: "home", "data", "localData",
    // "config", "cache", "runtime", "desktop", "document", "download", "audio",
    // "picture", "public", "video", "template", "font".
    virtual Result<std::filesystem::path> knownFolder(std::string_view name) = 0;
    // Where the system's browser would send a request for `url` (an absolute
    // http or https URL): the proxy of the user's settings, found as the web
    // view finds it (on Windows the Internet settings with auto-detection, a
    // proxy script and the bypass list; on Linux GIO's resolver, which reads
    // the desktop's settings and the usual environment variables), as a URL
    // for the updater's HTTP client; nothing for a direct connection and when
    // the settings cannot be read. It may block while a proxy script is
    // fetched and run (a few seconds at most).
    struct Proxy {
        std::string url;
        bool userLogin = false;  // the proxy may be answered with the user's own login (Windows)
    };
    virtual std::optional<Proxy> proxyFor(const std::string& url) = 0;
    // The operating system's name and version, for display.
    virtual std::string platformVersion() = 0;
};

OsServices& os();

// Keeps the arguments `main` was given, for `OsServices::args` (where the
// system offers no other way to read them), and the executable's path.
// Called once, before any thread.
void setProcessArguments(int argc, char** argv);

// Records `path` as the executable's path for `OsServices::currentExe` (a new
// version tried from a staged copy is told where it will live). Called once
// at start-up, before any thread.
void setExecutablePath(std::filesystem::path path);

}  // namespace solvane::platform
