#include "updater/install/package_kind.h"

#include <algorithm>
#include <map>

namespace solvane {

namespace {
// Kept in the executable's data, where the packaging step finds it. Each
// system's build starts with its own kind (SOLVANE_INSTALLER_KIND, from the
// updater's CMakeLists): the Windows executable ships in the NSIS installer,
// a Linux executable is a plain program (BIN: no installer kind) until the
// .deb's packaging marks it DEB.
volatile const char kMarker[] = "__INSTALLER_KIND_MARKER_" SOLVANE_INSTALLER_KIND;
static_assert(sizeof kMarker - 1 == 27);
}  // namespace

std::string_view installerKindMarker() {
    static std::string copy(const_cast<const char*>(kMarker), 27);
    return copy;
}

std::string installerKindName(std::string_view marker) {
    static const std::map<std::string, std::string, std::less<>> kKinds = {
        {"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}};
    if (marker.size() < 3) return {};
    auto it = kKinds.find(marker.substr(marker.size() - 3));
    return it == kKinds.end() ? std::string() : it->second;
}

namespace {

bool startsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

bool isElfFile(std::span<const std::uint8_t> bytes) {
    return startsWith(bytes, {0x7F, 'E', 'L', 'F'});
}

bool isDebPackage(std::span<const std::uint8_t> bytes) {
    // The archive's magic, then the first member's 16-byte name field (GNU ar
    // may end the name with a slash).
    static constexpr std::string_view kMagic = "!<arch>\n", kName = "debian-binary";
    if (bytes.size() < kMagic.size() + 16) return false;
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), kMagic.size() + 16);
    if (!head.starts_with(kMagic)) return false;
    const std::string_view name = head.substr(kMagic.size());
    if (!name.starts_with(kName)) return false;
    const std::string_view rest = name.substr(kName.size());
    return rest.find_first_not_of(' ', rest.starts_with('/') ? 1 : 0) == std::string_view::npos;
}

Result<PackageKind> recogniseInstaller(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' &&
        ((bytes[2] == 0x03 && bytes[3] == 0x04) || (bytes[2] == 0x05 && bytes[3] == 0x06) ||
         (bytes[2] == 0x07 && bytes[3] == 0x08)))
        return PackageKind::Zip;
    if (startsWith(bytes, {'P', 'K', '0', '0', 'P', 'K', 0x03, 0x04})) return PackageKind::Zip;
    if (startsWith(bytes, {'M', 'Z'})) return PackageKind::Nsis;
    if (startsWith(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::Msi;
    return fail("invalid updater binary format");
}

}  // namespace solvane
