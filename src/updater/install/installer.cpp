#include "updater/install/installer.h"

#include <atomic>
#include <utility>

namespace solvane {
namespace {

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

Result<void> installUpdate(const UpdateInstaller& installer, const PendingUpdate& update, PackageFile& package,
                           const InstallHost& host) {
    TRY(installer.checkInstallable());
    const InstallingNow installing = TRY(InstallingNow::take());
    TRY(installer.install(update, package, host));
    // The new version or the installer has a copy of its own: the download's
    // file goes before the process ends (a failure keeps it for the page).
    package.remove();
    host.handOver();
    return {};  // (the hand-over ends the process)
}

}  // namespace solvane
