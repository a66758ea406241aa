#include "updater/installation.h"

#include <atomic>
#include <optional>
#include <utility>

#include "updater/install.h"
#include "updater/linux_install.h"
#include "updater/windows_install.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// The package of an installer about to open, kept for the next update at
// `target` before the launch: an installer waits only briefly for this
// program to end, so nothing slow may follow the launch. Moved there (one
// rename, when both are on one volume), else copied whole beside it and
// renamed over it; the installer kept before stays aside until the launch
// has worked, and comes back when it has not.
class KeptPackage {
public:
    KeptPackage(const fs::path& file, const fs::path& target) : file_(file), target_(target) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        aside_ = target;
        aside_ += ".before";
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
        fs::path partial = target;
        partial += ".partial";
        if (fs::copy_file(file, partial, fs::copy_options::overwrite_existing, ec) && !ec) {
            fs::rename(partial, target, ec);
            if (!ec) {
                state_ = State::Copied;
                return;
            }
        }
        fs::remove(partial, ec);
        restoreAside();
    }

    // The launch worked: the installer kept before goes.
    void launched() {
        std::error_code ec;
        if (state_ != State::No) fs::remove(aside_, ec);
    }
    // The launch failed: the package is the page's again, the old one back in place.
    void notLaunched() {
        std::error_code ec;
        if (state_ == State::Moved) fs::rename(target_, file_, ec);
        if (state_ == State::Copied) fs::remove(target_, ec);
        if (state_ != State::No) restoreAside();
        state_ = State::No;
    }

private:
    enum class State { No, Moved, Copied };
    void restoreAside() {
        std::error_code ec;
        if (hadOne_) fs::rename(aside_, target_, ec);
    }

    fs::path file_, target_, aside_;
    bool hadOne_ = false;
    State state_ = State::No;
};

// One installation at a time in this process: a second one (another page,
// or the same page twice) is refused while the first runs.
std::atomic<bool> gInstalling{false};

class InstallingNow {
public:
    static Result<InstallingNow> take() {
        if (gInstalling.exchange(true)) return fail("an update is already being installed");
        return InstallingNow();
    }
    InstallingNow(InstallingNow&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    InstallingNow& operator=(InstallingNow&&) = delete;
    ~InstallingNow() {
        if (held_) gInstalling.store(false);
    }

private:
    InstallingNow() = default;
    bool held_ = true;
};

}  // namespace

Result<void> checkInstallable(platform::UpdateInstall how) {
    if (how == platform::UpdateInstall::ReplaceExecutable)
        TRY(checkSelfReplaceable(installerKindName(installerKindMarker())));
    return {};
}

Result<void> installUpdate(platform::UpdateInstall how, const PendingUpdate& update, PackageFile& package,
                           const InstallHost& host) {
    TRY(checkInstallable(how));
    const InstallingNow installing = TRY(InstallingNow::take());
    if (how == platform::UpdateInstall::ReplaceExecutable) {
        TRY(replaceThisExecutable(package, host));
    } else {
        const InstallerCommandLine command = TRY(writeWindowsInstaller(update, package, host));
        std::optional<KeptPackage> kept;
        if (host.keepInstallerAt) kept.emplace(package.path(), *host.keepInstallerAt);
        if (auto opened = openWindowsInstaller(command, host); !opened) {
            if (kept) kept->notLaunched();
            return opened;
        }
        if (kept) kept->launched();
    }
    // The new version or the installer has a copy of its own: the download's
    // file goes before the process ends (a failure keeps it for the page).
    package.remove();
    host.handOver();
    return {};  // (the hand-over ends the process)
}

}  // namespace solvane
