// Checks a release before it is published, with the client's own code: the
// manifest decodes as the update check decodes it, its version is above the
// current one, its date is a valid RFC 3339 date, every platform's file
// verifies against its signature with the public key the client trusts, and
// a Linux file is a whole program for its processor (the client would refuse
// anything else before installing it).
//
// usage: release_check --manifest <latest.json> --pubkey <Base64 of the key file>
//                      --current <version> <platform>=<file>...
// Prints "release: ok" or the first refusal, and exits 1 on a refusal.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "updater/install.h"
#include "updater/linux_install.h"
#include "updater/minisign.h"
#include "updater/update_check.h"

using namespace solvane;

namespace {

Result<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Options {
    std::string manifest, pubkey, current;
    std::vector<std::pair<std::string, std::string>> files;  // platform key, file
};

Result<void> check(const Options& options) {
    const std::string text = TRY(readText(options.manifest));
    const UpdateManifest manifest = TRY(decodeManifest(text));
    const SemVer current = TRY(SemVer::parse(options.current));
    if (!(manifest.semver > current))
        return fail("version " + manifest.version + " is not above the current version " + options.current +
                    ": no client would take it");
    if (!manifest.pubDate) return fail("the manifest has no pub_date");
    if (!manifest.platforms) return fail("the manifest has no platforms table");
    for (const auto& [platform, file] : options.files) {
        const auto entry = manifest.platforms->find(platform);
        if (entry == manifest.platforms->end()) return fail("the manifest has no entry for " + platform);
        const std::string name = std::filesystem::path(file).filename().string();
        const std::string& path = entry->second.url.path();
        if (path.size() < name.size() || path.substr(path.size() - name.size()) != name)
            return fail(platform + ": the URL " + entry->second.url.toString() + " does not name " + name);
        if (auto verified = verifyMinisignFile(file, entry->second.signature, options.pubkey); !verified)
            return fail(platform + ": " + name + " does not verify: " + verified.error());
        if (platform.starts_with("linux-")) {
            const ElfMachine machine = platform.starts_with("linux-aarch64") ? ElfMachine::Aarch64 : ElfMachine::X86_64;
            const MappedFile bytes = TRY(MappedFile::open(file));
            if (auto runs = checkElfProgram(bytes.span(), machine); !runs)
                return fail(platform + ": " + name + ": " + runs.error());
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--manifest" && hasValue)
            options.manifest = argv[++i];
        else if (arg == "--pubkey" && hasValue)
            options.pubkey = argv[++i];
        else if (arg == "--current" && hasValue)
            options.current = argv[++i];
        else if (const auto eq = arg.find('='); eq != std::string::npos && !arg.starts_with("--"))
            options.files.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        else {
            std::cerr << "usage: release_check --manifest <latest.json> --pubkey <key> --current <version> "
                         "<platform>=<file>...\n";
            return 2;
        }
    }
    if (options.manifest.empty() || options.pubkey.empty() || options.current.empty() || options.files.empty()) {
        std::cerr << "release_check: --manifest, --pubkey, --current and at least one file are needed\n";
        return 2;
    }
    if (auto r = check(options); !r) {
        std::cout << "release refused: " << r.error() << "\n";
        return 1;
    }
    std::cout << "release: ok\n";
    return 0;
}
