// Helpers shared by the tests: temporary folders, files and their texts,
// folder listings, noise and random bytes, and running commands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "platform/os.h"

namespace solvane::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ =
            std::filesystem::temp_directory_path() / ("solvane-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline void writeFile(const std::filesystem::path& path, const ByteBuffer& bytes) {
    writeFile(path, bytes.toVector());
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#ifndef _WIN32
// Runs a shell command; returns its exit status and standard output.
struct HandlerResult {
    int status;
    std::string output;
};
inline HandlerResult runCommand(const std::string& command) {
    HandlerResult r{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}
#endif

// The request lines a forwarding proxy (tinyproxy) logged, in order:
// "GET http://host/path HTTP/1.1", "CONNECT host:port HTTP/1.1".
inline std::vector<std::string> proxiedRequests(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find("Request (file descriptor"); at != std::string::npos)
            lines.push_back(line.substr(line.find("): ", at) + 3));
    return lines;
}

// `line` cut at each `separator` (an empty field where two meet).
inline std::vector<std::string> fields(const std::string& line, char separator) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == separator)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

inline std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}
inline std::string text(const ByteBuffer& bytes) {
    return std::string(bytes.text());
}

// The paths under `folder`, relative to it ("a", "a/b"), sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        names.push_back(e.path().lexically_relative(folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes of noise (xorshift from `seed`): the same for the same seed.
inline std::vector<std::uint8_t> noise(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        b = static_cast<std::uint8_t>(seed >> 32);
    }
    return out;
}

// The operating system's random bytes, in the form the updater takes them.
inline std::function<void(std::span<std::uint8_t>)> randomBytes() {
    return [](std::span<std::uint8_t> out) { platform::os().randomBytes(out); };
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// The strings of a version resource as an installer carries them: each key
// and value in UTF-16LE, ended by a NUL and padded to four bytes.
inline std::vector<std::uint8_t> versionStrings(const std::vector<std::pair<std::string, std::string>>& strings) {
    std::vector<std::uint8_t> out;
    const auto wide = [&](const std::string& text) {
        for (char c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
        out.insert(out.end(), {0, 0});
        while (out.size() % 4) out.push_back(0);
    };
    for (const auto& [key, value] : strings) {
        wide(key);
        wide(value);
    }
    return out;
}

// Random bytes from a counter: each draw differs, the run repeats.
inline std::function<void(std::span<std::uint8_t>)> countingRandom() {
    auto state = std::make_shared<std::uint8_t>(0);
    return [state](std::span<std::uint8_t> out) {
        for (auto& b : out) b = (*state)++;
    };
}

}  // namespace solvane::testing
