/*
 * Puts a package in its lasting place while keeping a way back. The constructor sets the earlier
 * package aside and moves or copies the new one in; the caller checks kept() and then reports the
 * outcome with launched(), which drops the earlier package, or notLaunched(), which undoes the
 * steps.
 */
#include "updater/install/kept_package.h"

#include <system_error>

#include "base/build_config.h"
#include "platform/files.h"
#include "platform/os.h"

namespace solvane {

namespace fs = std::filesystem;

std::optional<fs::path> keptPackagePlace(const std::optional<fs::path>& chosen, std::string_view name) {
    if (chosen) return chosen;
    auto base = platform::os().knownFolder("localData");
    if (!base) return std::nullopt;
    return *base / SOLVANE_IDENTIFIER / "updates" / std::string(name);
}

std::optional<fs::path> keptPackage(const std::optional<fs::path>& place) {
    std::error_code ec;
    if (!place || !fs::is_regular_file(*place, ec)) return std::nullopt;
    return place;
}

KeptPackage::KeptPackage(const fs::path& file, const fs::path& target) : file_(file), target_(target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    aside_ = target;
    aside_ += ".before";
    // A leftover from an earlier run is cleared first, so that restoreAside can only bring back
    // what this object set aside.
    fs::remove(aside_, ec);
    hadOne_ = fs::exists(target, ec);
    if (hadOne_) {
        fs::rename(target, aside_, ec);
        if (ec) return;  // (nothing is kept rather than the wrong one)
    }
    fs::rename(file, target, ec);
    if (!ec) {
        state_ = State::Moved;
        return;
    }
    // Another volume: a copy, made beside the place under a new name (never
    // through whatever was planted there) and renamed into it.
    if (platform::replaceFileWithCopyOf(target, file)) {
        state_ = State::Copied;
        return;
    }
    restoreAside();
}

void KeptPackage::launched() {
    std::error_code ec;
    if (state_ != State::No) fs::remove(aside_, ec);
}

void KeptPackage::notLaunched() {
    std::error_code ec;
    // The place is emptied before the old package returns to it. After a copy the original file is
    // still where it was, so deleting the copy is enough.
    if (state_ == State::Moved) fs::rename(target_, file_, ec);
    if (state_ == State::Copied) fs::remove(target_, ec);
    if (state_ != State::No) restoreAside();
    state_ = State::No;
}

void KeptPackage::restoreAside() {
    std::error_code ec;
    if (hadOne_) fs::rename(aside_, target_, ec);
}

}  // namespace solvane
