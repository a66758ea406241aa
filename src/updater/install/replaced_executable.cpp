#include "updater/install/replaced_executable.h"

#include <optional>

#include "platform/os.h"
#include "updater/install/elf_program.h"
#include "updater/install/package_kind.h"
#include "updater/install/payload_identity.h"
#include "updater/install/self_replace.h"

namespace solvane {

Result<void> checkSelfReplaceable(std::string_view installerKind) {
    if (installerKind == "deb" || installerKind == "rpm")
        return fail("cannot install the update: this copy was installed from a ." + std::string(installerKind) +
                    " package, which the system's package manager updates: install the new version's package "
                    "with it");
    return {};
}

namespace {

class ReplacedExecutable final : public UpdateInstaller {
public:
    std::string target() const override { return "linux"; }
    std::string installerKind() const override { return installerKindName(installerKindMarker()); }
    // A copy a package manager installed is that manager's to update.
    Result<void> checkInstallable() const override { return checkSelfReplaceable(installerKind()); }
    // The file that runs, not the recorded path, which another file may take meanwhile.
    std::optional<std::filesystem::path> differentialBase() const override {
        auto image = platform::os().runningImage();
        return image.empty() ? std::nullopt : std::optional(image);
    }
    Result<PackageKind> recognise(std::span<const std::uint8_t> package) const override {
        if (isElfFile(package)) return PackageKind::Executable;
        return fail("invalid updater binary format");
    }
    // The new version is started from beside the executable and takes its
    // place once it runs; until then this one stays as it is.
    Result<void> install(const PendingUpdate& update, const PackageFile& package,
                         const InstallHost& host) const override {
        const platform::MappedFile bytes = TRY(package.map());
        // A program for this machine, and the very release that was offered
        // to this copy, before anything is written or started.
        TRY(checkElfProgram(bytes.span(), thisMachine()));
        auto identity = readProgramIdentity(bytes.span());
        if (!identity) return notTheOfferedRelease(update.version, identity.error());
        TRY(checkProgramIdentity(*identity, expectedIdentity(package.signedNextKey()), update.version));
        const SelfReplace how{.executable = TRY(platform::os().currentExe()),
                              .args = host.startupArguments,
                              .trialLimit = updateTrialLimit(),
                              .graceLimit = updateGraceLimit(),
                              .random = systemRandomBytes(),
                              .showWindows = host.showWindows,
                              .runningImage = platform::os().runningImage()};
        return replaceExecutable(bytes.span(), how);
    }
};

}  // namespace

std::shared_ptr<const UpdateInstaller> replacedExecutable() {
    return std::make_shared<ReplacedExecutable>();
}

}  // namespace solvane
