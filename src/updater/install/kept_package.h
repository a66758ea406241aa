// A package kept after its installation started, for the next update to take
// blocks from: moved to its place before the hand-over (an installer or the
// system's package installer waits only briefly for this program to end, so
// nothing slow may follow), else copied whole beside it and renamed over it.
// The package kept before stays aside until the hand-over has worked, and
// comes back when it has not.
//
// Threading: used by the one installation that runs (see installUpdate).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace solvane {

// Where an installer keeps the package it handed over: `chosen` when set,
// else <local data folder>/<identifier>/updates/<name>; none when the
// system names no such folder.
std::optional<std::filesystem::path> keptPackagePlace(const std::optional<std::filesystem::path>& chosen,
                                                      std::string_view name);
// The package kept at `place` for the next update to take blocks from, when
// there is one.
std::optional<std::filesystem::path> keptPackage(const std::optional<std::filesystem::path>& place);

class KeptPackage {
public:
    // Moves (or copies) `file` to `target`, setting aside what was there.
    KeptPackage(const std::filesystem::path& file, const std::filesystem::path& target);
    KeptPackage(const KeptPackage&) = delete;
    KeptPackage& operator=(const KeptPackage&) = delete;

    // Whether the package is at its kept place now.
    bool kept() const { return state_ != State::No; }
    // The hand-over worked: the package kept before goes.
    void launched();
    // The hand-over failed: the package is the page's again, the old one back in place.
    void notLaunched();

private:
    enum class State { No, Moved, Copied };
    void restoreAside();

    std::filesystem::path file_, target_, aside_;
    bool hadOne_ = false;
    State state_ = State::No;
};

}  // namespace solvane
