// Benchmark helpers: run a command as a child and read its wall time and
// peak resident memory from the kernel; interleaved rounds with the median
// ratio and its spread.
//
// A child started from this process inherits its memory high-water mark
// (exec keeps the larger of the old and new peaks), so a benchmark that
// holds a large input would report it as the child's. `startLauncher`, called
// first thing in main, forks a small process that starts every measured
// command instead.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace solvane::bench {

struct Measured {
    double seconds = 0;
    long peakKiB = 0;
};

// Runs `sh -c command` from the calling process, waits, and measures it.
inline Measured measureHere(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    std::vector<std::string> args = {"/bin/sh", "-c", command};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + command);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + command);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
}

namespace detail {
inline int toLauncher = -1, fromLauncher = -1;
}

// Forks the launcher while this process is still small. Call it first.
inline void startLauncher() {
    int requests[2], replies[2];
    if (pipe(requests) != 0 || pipe(replies) != 0) throw std::runtime_error("pipe");
    if (fork() == 0) {
        close(requests[1]);
        close(replies[0]);
        while (true) {
            std::size_t length = 0;
            if (read(requests[0], &length, sizeof length) != sizeof length) _exit(0);
            std::string command(length, '\0');
            if (read(requests[0], command.data(), length) != static_cast<ssize_t>(length)) _exit(1);
            Measured m{-1, 0};
            try {
                m = measureHere(command);
            } catch (const std::exception&) {
            }
            if (write(replies[1], &m, sizeof m) != sizeof m) _exit(1);
        }
    }
    close(requests[0]);
    close(replies[1]);
    detail::toLauncher = requests[1];
    detail::fromLauncher = replies[0];
}

// Runs `sh -c command` from the launcher (or from here when there is none).
inline Measured measureCommand(const std::string& command) {
    if (detail::toLauncher < 0) return measureHere(command);
    const std::size_t length = command.size();
    if (write(detail::toLauncher, &length, sizeof length) != sizeof length ||
        write(detail::toLauncher, command.data(), length) != static_cast<ssize_t>(length))
        throw std::runtime_error("launcher gone");
    Measured m;
    if (read(detail::fromLauncher, &m, sizeof m) != sizeof m) throw std::runtime_error("launcher gone");
    if (m.seconds < 0) throw std::runtime_error("command failed: " + command);
    return m;
}

template <typename F>
double timeIt(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void row(const char* what, double ours, double theirs, const char* unit) {
    std::printf("%-52s %12.3f %12.3f %8.2fx  %s\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0.0, unit);
}

// A measurement with no like-for-like reference: ours alone, no ratio.
inline void alone(const char* what, double ours, const char* unit) {
    std::printf("%-52s %12.3f %12s %9s  %s\n", what, ours, "-", "-", unit);
}

// Interleaves `rounds` runs of ours and theirs (A B A B ...) and prints the
// medians with the median ratio and its spread (lowest and highest ratio).
inline void interleaved(const char* what, int rounds, const std::function<double()>& ours,
                        const std::function<double()>& theirs, const char* unit) {
    std::vector<double> a, b, ratios;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(ours());
        b.push_back(theirs());
        ratios.push_back(b.back() > 0 ? a.back() / b.back() : 0);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-52s %12.3f %12.3f %8.2fx  (%.2f-%.2f over %d rounds) %s\n", what, median(a), median(b),
                median(ratios), ratios.front(), ratios.back(), rounds, unit);
}

}  // namespace solvane::bench
