// libFuzzer target: a package's identity as the installers read it, a
// program's stamps, an installer's version resource, a Windows Installer
// package's compound file and tables, and a Debian package's archives.
#include "updater/install/debian_package.h"
#include "updater/install/msi_package.h"
#include "updater/install/payload_identity.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto program = readProgramIdentity(bytes))
        (void)checkProgramIdentity(*program, thisProgramsIdentity(), "1.0.24");
    (void)readMsiProductVersion(bytes);
    (void)readInstallerIdentity(bytes);
    if (auto deb = readDebIdentity(bytes)) (void)checkDebIdentity(*deb, thisProgramsIdentity(), "1.0.24");
    return 0;
}
