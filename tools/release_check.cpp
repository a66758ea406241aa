// Checks a release folder before it is published, with the client's own code
// where the client has it. Nothing is taken from the folder on trust: the key
// the clients trust, the version they run and the address the files are
// published under come from the command line.
//   - latest.json decodes as the update check decodes it, in the table form,
//     with no member or platform given twice, a version above the current one
//     and a valid date;
//   - every platform entry (the kind-suffixed keys that clients try first
//     included) names, by its whole URL (<base-url><file>), a file of the
//     folder; the file's .sig holds exactly the entry's signature, which
//     verifies the file against the trusted key; the file is what a client of
//     that system installs (a Windows installer; a whole Linux program for
//     the key's processor; a Debian package under a "-deb" key) and carries
//     the manifest's version (a .deb's is in its control file, which
//     tools/release.py reads);
//   - beside each such file, its block map (<file>.blockmap) is exactly the
//     map the clients' code makes of it;
//   - SHA256SUMS lists every other file of the folder with its SHA-256, and
//     SHA256SUMS.minisig (minisign's own file) verifies it against the key;
//   - the folder holds nothing else.
//
// usage: release_check --folder <dir> --pubkey <Base64 of the key file>
//                      --current <version> --base-url <https://host/downloads/>
// Prints "release: ok", or "release refused: <file>: <reason>" and exits 1.
//        release_check --write-block-map <file>
// Writes <file>.blockmap, the map the release publishes beside <file>.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/file_io.h"
#include "base/json.h"
#include "platform/files.h"
#include "updater/block_map.h"
#include "updater/elf_program.h"
#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/update_check.h"

using namespace solvane;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifest = "latest.json";
constexpr std::string_view kSums = "SHA256SUMS";
constexpr std::string_view kSumsSignature = "SHA256SUMS.minisig";

Result<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot be read");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first key given twice in one object, at any depth (the client's decoder
// catches only its own members; a platform key given twice would silently
// keep the last entry).
std::optional<std::string> repeatedKey(const std::string& text) {
    std::vector<std::set<std::string>> objects;
    std::optional<std::string> repeated;
    const Json parsed = Json::parse(
        text,
        [&](int, Json::parse_event_t event, Json& value) {
            if (event == Json::parse_event_t::object_start) objects.emplace_back();
            if (event == Json::parse_event_t::object_end && !objects.empty()) objects.pop_back();
            if (event == Json::parse_event_t::key && !objects.empty() && !repeated &&
                !objects.back().insert(value.get<std::string>()).second)
                repeated = value.get<std::string>();
            return true;
        },
        false);
    (void)parsed;  // (what the parse found is all in `repeated`; decodeManifest says what else is wrong)
    return repeated;
}

// The text that follows `key` in `bytes`, up to the next NUL (in UTF-16LE
// when `wide`), or nothing when the key is not there.
std::optional<std::string> valueAfter(std::span<const std::uint8_t> bytes, std::string_view key, bool wide) {
    std::string needle;
    for (char c : key) {
        needle += c;
        if (wide) needle += '\0';
    }
    const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t at = haystack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    at += needle.size();
    const std::size_t unit = wide ? 2 : 1;
    const auto nul = [&](std::size_t i) { return haystack[i] == '\0' && (!wide || haystack[i + 1] == '\0'); };
    while (at + unit <= haystack.size() && nul(at)) at += unit;  // the key's end and the padding after it
    std::string value;
    for (; at + unit <= haystack.size() && !nul(at) && value.size() < 64; at += unit) value += haystack[at];
    return value;
}

// The version a payload carries: a Linux executable's stamp (from its build
// values), an installer's "ProductVersion" version resource.
Result<std::string> embeddedVersion(std::span<const std::uint8_t> bytes, bool linux) {
    const auto version =
        linux ? valueAfter(bytes, "solvane-version:", false) : valueAfter(bytes, "ProductVersion", true);
    if (!version || version->empty())
        return fail(linux ? "it carries no version stamp: it is not a build of this client"
                          : "it carries no ProductVersion in its version resource");
    return *version;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

Result<std::string> sha256Of(const fs::path& file) {
    const platform::MappedFile bytes = TRY(platform::MappedFile::open(file));
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.span().data(), bytes.span().size());
    return toHex(digest);
}

std::string base64Of(std::string_view text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // (the terminating NUL)
    return out;
}

struct Options {
    fs::path folder;
    std::string pubkey, current, baseUrl;
};

Result<void> checkBaseUrl(const std::string& baseUrl) {
    const Url url = TRY(Url::parse(baseUrl));
    const bool loopback = url.host() == "127.0.0.1" || url.host() == "localhost";  // the stand-in of the service
    if (url.scheme() != "https" && !(url.scheme() == "http" && loopback))
        return fail("the base URL " + baseUrl + " is not https");
    if (!url.path().ends_with("/downloads/"))
        return fail("the base URL " + baseUrl + " does not end in /downloads/ (the final slash included)");
    return {};
}

// One platform entry: its file, its .sig, its signature, what it is, its version.
Result<void> checkEntry(const Options& options, const UpdateManifest& manifest, const std::string& key,
                        const ManifestPlatformEntry& entry, std::set<std::string>& named) {
    const std::string url = entry.url.toString();
    if (!url.starts_with(options.baseUrl) || url.size() == options.baseUrl.size() ||
        url.find('/', options.baseUrl.size()) != std::string::npos)
        return fail("the URL " + url + " is not a file under " + options.baseUrl);
    const std::string name = url.substr(options.baseUrl.size());
    const fs::path file = options.folder / name;
    std::error_code ec;
    if (name == kManifest || name.ends_with(".sig") || !fs::is_regular_file(file, ec))
        return fail("the URL " + url + " names no payload of the release (" + name + ")");
    named.insert(name);
    named.insert(name + ".sig");
    named.insert(name + ".blockmap");

    const auto fileError = [&](const std::string& what, const std::string& why) {
        return fail(what + ": " + why + " (" + key + ")");
    };
    auto sig = readText(fs::path(file) += ".sig");
    if (!sig) return fileError(name + ".sig", "is missing: the signature is published beside its file");
    if (*sig != entry.signature) return fileError(name + ".sig", "differs from the manifest's signature");
    if (auto verified = verifyMinisignFile(file, entry.signature, options.pubkey); !verified)
        return fileError(name, "does not verify: " + verified.error());

    const bool linux = key.starts_with("linux-");
    // The .deb's version is in its control file, which tools/release.py reads.
    const bool deb = linux && key.ends_with("-deb");
    const platform::MappedFile bytes = TRY(platform::MappedFile::open(file));
    if (deb) {
        if (!isDebPackage(bytes.span()))
            return fileError(name,
                             "is not a Debian package: copies installed from the .deb hand it to the "
                             "system's package installer");
    } else if (linux) {
        const ElfMachine machine = key.starts_with("linux-aarch64") ? ElfMachine::Aarch64 : ElfMachine::X86_64;
        if (auto runs = checkElfProgram(bytes.span(), machine); !runs) return fileError(name, runs.error());
    } else if (key.starts_with("windows-")) {
        if (auto kind = recogniseInstaller(bytes.span()); !kind || *kind != PackageKind::Nsis)
            return fileError(name, "is not a Windows installer executable");
    } else {
        return fileError(name, "the platform key names no system a client runs on");
    }
    auto map = readText(fs::path(file) += ".blockmap");
    if (!map) return fileError(name + ".blockmap", "is missing: the block map is published beside its file");
    const auto expected = encodeBlockMap(cutIntoBlocks(bytes.span()));
    if (*map != std::string(expected.begin(), expected.end()))
        return fileError(name + ".blockmap", "is not the block map of " + name +
                                                 ": clients would build another file from it, then download it whole");
    if (deb) return {};
    auto version = embeddedVersion(bytes.span(), linux);
    if (!version) return fileError(name, version.error());
    if (*version != manifest.version)
        return fileError(name, "is version " + *version + ", not the manifest's " + manifest.version +
                                   ": every client would be offered this update again after installing it");
    return {};
}

// SHA256SUMS: signed with the trusted key (its .minisig, minisign's own
// form), and listing every file of the folder but itself and its signature
// with the SHA-256 it has.
Result<void> checkSums(const Options& options, const std::vector<std::string>& present) {
    const auto sumsError = [](std::string_view file, const std::string& why) {
        return fail(std::string(file) + ": " + why);
    };
    auto sums = readText(options.folder / kSums);
    if (!sums) return sumsError(kSums, "is missing: every release carries it, signed");
    auto signature = readText(options.folder / kSumsSignature);
    if (!signature) return sumsError(kSumsSignature, "is missing: SHA256SUMS is signed with the release key");
    const std::span<const std::uint8_t> sumBytes(reinterpret_cast<const std::uint8_t*>(sums->data()), sums->size());
    if (auto verified = verifyMinisign(sumBytes, base64Of(*signature), options.pubkey); !verified)
        return sumsError(kSums, "does not verify: " + verified.error());
    std::map<std::string, std::string> listed;  // file -> SHA-256
    std::size_t start = 0;
    while (start < sums->size()) {
        const std::size_t end = sums->find('\n', start);
        const std::string line = sums->substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? sums->size() : end + 1;
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0 || line.find_first_not_of("0123456789abcdef") < 64)
            return sumsError(kSums, "a line is not \"<sha256>  <file>\": " + line);
        listed[line.substr(66)] = line.substr(0, 64);
    }
    for (const auto& name : present) {
        if (name == kSums || name == kSumsSignature) continue;
        const auto it = listed.find(name);
        if (it == listed.end()) return sumsError(name, "SHA256SUMS does not list it");
        const std::string actual = TRY(sha256Of(options.folder / name));
        if (actual != it->second) return sumsError(name, "its SHA-256 is not the one SHA256SUMS lists");
        listed.erase(it);
    }
    if (!listed.empty()) return sumsError(listed.begin()->first, "SHA256SUMS lists it, but the folder lacks it");
    return {};
}

Result<void> check(const Options& options) {
    TRY(checkBaseUrl(options.baseUrl));
    const auto manifestError = [](const std::string& why) { return fail(std::string(kManifest) + ": " + why); };
    auto text = readText(options.folder / kManifest);
    if (!text) return manifestError(text.error());
    if (auto repeated = repeatedKey(*text)) return manifestError("`" + *repeated + "` is given twice");
    auto decoded = decodeManifest(*text);
    if (!decoded) return manifestError(decoded.error());
    const UpdateManifest& manifest = *decoded;
    const SemVer current = TRY(SemVer::parse(options.current));
    if (!(manifest.semver > current))
        return manifestError("version " + manifest.version + " is not above the current version " + options.current +
                             ": no client would take it");
    if (!manifest.pubDate) return manifestError("it has no pub_date");
    if (!manifest.platforms || manifest.platforms->empty()) return manifestError("it has no platforms table");

    std::set<std::string> named = {std::string(kManifest)};
    for (const auto& [key, entry] : *manifest.platforms) TRY(checkEntry(options, manifest, key, entry, named));

    std::error_code ec;
    std::vector<std::string> present;
    for (fs::directory_iterator it(options.folder, ec), end; !ec && it != end; it.increment(ec))
        present.push_back(it->path().filename().string());
    if (ec) return fail(options.folder.string() + ": " + ioErrorText(ec));
    std::sort(present.begin(), present.end());
    for (const auto& name : present)
        if (!named.contains(name) && name != kSums && name != kSumsSignature)
            return fail(name + ": no platform entry names it: it would be published unchecked");
    return checkSums(options, present);
}

}  // namespace

// Writes the block map of `file` beside it.
int writeBlockMap(const fs::path& file) {
    auto bytes = platform::MappedFile::open(file);
    if (!bytes) {
        std::cerr << "release_check: " << file.string() << ": " << bytes.error() << "\n";
        return 2;
    }
    const auto map = encodeBlockMap(cutIntoBlocks(bytes->span()));
    std::ofstream out(fs::path(file) += ".blockmap", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(map.data()), static_cast<std::streamsize>(map.size()));
    if (!out.flush()) {
        std::cerr << "release_check: " << file.string() << ".blockmap cannot be written\n";
        return 2;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--write-block-map") {
        if (sodium_init() < 0) return 2;
        return writeBlockMap(argv[2]);
    }
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--folder" && hasValue)
            options.folder = argv[++i];
        else if (arg == "--pubkey" && hasValue)
            options.pubkey = argv[++i];
        else if (arg == "--current" && hasValue)
            options.current = argv[++i];
        else if (arg == "--base-url" && hasValue)
            options.baseUrl = argv[++i];
        else {
            std::cerr << "usage: release_check --folder <dir> --pubkey <key> --current <version> --base-url <url>\n";
            return 2;
        }
    }
    if (options.folder.empty() || options.pubkey.empty() || options.current.empty() || options.baseUrl.empty()) {
        std::cerr << "release_check: --folder, --pubkey, --current and --base-url are needed\n";
        return 2;
    }
    if (sodium_init() < 0) {
        std::cerr << "release_check: the signature library could not start\n";
        return 2;
    }
    if (auto r = check(options); !r) {
        std::cout << "release refused: " << r.error() << "\n";
        return 1;
    }
    std::cout << "release: ok\n";
    return 0;
}
