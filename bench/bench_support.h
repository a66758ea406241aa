// Benchmark helpers: run a command as a child and read its wall time and
// peak resident memory from the kernel.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace solvane::bench {

struct Measured {
    double seconds = 0;
    long peakKiB = 0;
};

// Runs `sh -c command`, waits, and measures it.
inline Measured measureCommand(const std::string& command) {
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

template <typename F>
double timeIt(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void row(const char* what, double ours, double theirs, const char* unit) {
    std::printf("%-52s %12.3f %12.3f %8.2fx  %s\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0.0, unit);
}

}  // namespace solvane::bench
