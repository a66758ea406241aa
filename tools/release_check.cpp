// Checks a release folder before it is published, with the client's own code
// where the client has it. Nothing is taken from the folder on trust: the key
// the clients trust, the version they run and the address the files are
// published under come from the command line.
//   - the base URL is https (http only on loopback, for the stand-in of the
//     service), without user name, query or fragment, and its path is
//     /downloads/;
//   - latest.json decodes as the update check decodes it, in the table form,
//     with no member or platform given twice, a version above the current one
//     and a date the clients can write back; it has an entry for every system
//     the product runs on, and only under keys a client asks for;
//   - every platform entry (the kind-suffixed keys that clients try first
//     included) names, by its whole URL (<base-url><file>), a file of the
//     folder; the file's .sig holds exactly the entry's signature, which
//     verifies the file against the trusted key and whose trusted comment
//     names the file; the file is what a client of that system installs (a
//     whole NSIS installer; a stripped x86-64 Linux program built for the
//     trusted key and for the base URL's host, marked as a plain copy's; a
//     Debian package of solvane for amd64 under the "-deb" key, whose
//     usr/bin/solvane is built the same way and marked as the .deb's) and
//     carries the manifest's version; the identities are read with the
//     client's own reader (updater/install/payload_identity.h,
//     debian_package.h);
//   - beside each such file, its block map (<file>.blockmap) is exactly the
//     map the clients' code makes of it;
//   - SHA256SUMS lists every other file of the folder once with its SHA-256
//     (in any form sha256sum -c reads), and SHA256SUMS.minisig (minisign's
//     own file) verifies it against the key and names it;
//   - the folder holds nothing else, and no symbolic link.
//
// usage: release_check --folder <dir> --pubkey <Base64 of the key file>
//                      --current <version> --base-url <https://host/downloads/>
// Prints "release: ok", or "release refused: <file>: <reason>" and exits 1.
//        release_check --write-block-map <file>
// Writes <file>.blockmap, the map the release publishes beside <file>.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/byte_buffer.h"
#include "base/file_io.h"
#include "base/json.h"
#include "platform/files.h"
#include "updater/check/rfc3339.h"
#include "updater/check/update_check.h"
#include "updater/download/block_map.h"
#include "updater/install/debian_package.h"
#include "updater/install/elf_program.h"
#include "updater/install/package_kind.h"
#include "updater/install/payload_identity.h"
#include "updater/verify/minisign.h"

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

// Whether an NSIS installer is whole: its first header (at a multiple of 512
// bytes after the program that unpacks it: flags, 0xDEADBEEF,
// "NullsoftInst", two lengths) gives the length of everything from there on,
// and the file ends there, or after the Authenticode signature that the PE
// header's security entry places there.
Result<void> checkWholeInstaller(std::span<const std::uint8_t> bytes) {
    constexpr std::uint8_t kSignature[] = {0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l',
                                           's',  'o',  'f',  't',  'I', 'n', 's', 't'};
    std::optional<std::size_t> header;
    for (std::size_t at = 0; at + 28 <= bytes.size(); at += 512)
        if (std::equal(std::begin(kSignature), std::end(kSignature),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4))) {
            header = at;
            break;
        }
    if (!header)
        return fail(
            "is not an NSIS installer (it has no installer header): give the installer the build makes; "
            "a program such as solvane.exe itself installs nothing");
    const std::uint64_t whole = *header + littleEndian(bytes, *header + 24, 4);
    if (whole == bytes.size()) return {};
    if (whole > bytes.size())
        return fail("is cut short: its installer header says " + std::to_string(whole) + " bytes, the file has " +
                    std::to_string(bytes.size()) + ": give the whole installer");
    // What follows may be the installer's Authenticode signature.
    if (bytes.size() >= 0x40) {
        const std::uint64_t pe = littleEndian(bytes, 0x3C, 4);
        if (pe + 24 + 2 <= bytes.size() && bytes[pe] == 'P' && bytes[pe + 1] == 'E' && bytes[pe + 2] == 0 &&
            bytes[pe + 3] == 0) {
            const std::uint64_t optional = pe + 24;
            const std::uint64_t magic = littleEndian(bytes, optional, 2);
            const std::uint64_t security = optional + (magic == 0x20B ? 112 : 96) + 4 * 8;
            if (security + 8 <= bytes.size()) {
                const std::uint64_t at = littleEndian(bytes, security, 4), size = littleEndian(bytes, security + 4, 4);
                if (at >= whole && at - whole < 8 && at + size == bytes.size()) return {};
            }
        }
    }
    return fail("has " + std::to_string(bytes.size() - whole) + " bytes after the installer its header describes (" +
                std::to_string(whole) + " bytes): give the installer as the build makes it");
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
    std::string nextPubkey;  // a release that moves the clients to a new key: the one its programs trust
    std::string baseHost;    // the base URL's

    // The key the release's programs must trust: the key it is signed with,
    // or the next one when the release moves the clients to it.
    const std::string& programKey() const { return nextPubkey.empty() ? pubkey : nextPubkey; }
};

// The base URL, parsed: the manifest's URLs are compared with its text.
Result<Url> checkBaseUrl(const std::string& baseUrl) {
    const auto parsed = Url::parse(baseUrl);
    if (!parsed) return fail("the base URL " + baseUrl + " is not a URL (" + parsed.error() + ")");
    const Url& url = *parsed;
    const bool loopback = url.host() == "127.0.0.1" || url.host() == "localhost";  // the stand-in of the service
    if (url.scheme() != "https" && !(url.scheme() == "http" && loopback))
        return fail("the base URL " + baseUrl + " is not https");
    if (url.hasCredentials())
        return fail(
            "the base URL " + baseUrl +
            " carries a user name or password: they would be published in latest.json; give the public address");
    if (url.query() || url.fragment())
        return fail("the base URL " + baseUrl + " has a query or a fragment: the files' URLs would not name the files");
    if (url.path() != "/downloads/")
        return fail("the base URL " + baseUrl +
                    " is not the service's downloads folder (<scheme>://<host>/downloads/, the final slash included), "
                    "beside the latest.json the clients ask for");
    return url;
}

// The platform keys the product's clients ask for, and which of them every
// release needs (a client tries its kind-suffixed key, then the plain one).
struct PlatformKey {
    std::string_view key;
    bool needed;
    std::string_view system;
};
constexpr PlatformKey kPlatformKeys[] = {{"windows-x86_64", true, "Windows"},
                                         {"windows-x86_64-nsis", false, "Windows"},
                                         {"linux-x86_64", true, "Linux"},
                                         {"linux-x86_64-deb", false, "Linux"}};

// A Linux program's stamps: the update key it trusts and the service it
// reaches are the release's (a development build trusts a key on a
// developer's disk and reaches a loopback service).
// The kind of copy an installer-kind marker stands for, in words.
std::string installerKindLabel(std::string_view marker) {
    if (marker == "BIN") return "a plain copy (BIN)";
    if (marker == "DEB") return "a copy installed from the .deb (DEB)";
    return "another kind of copy (" + std::string(marker) + ")";
}

// What a program of the release must be: built for the trusted key, for the
// base URL's host, with the manifest's version, marked as the copies it
// goes to are (`marker`: BIN for the bare program, DEB inside the .deb; an
// installer's version resource has no marker: empty).
Result<void> checkBuiltFor(const Options& options, const ProgramIdentity& program, const std::string& version,
                           std::string_view marker, const std::string& what, const std::string& key) {
    const auto refuse = [&](const std::string& why) { return fail(what + ": " + why + " (" + key + ")"); };
    if (program.pubkey != options.programKey()) {
        if (!options.nextPubkey.empty())
            return refuse(
                "trusts another update key than the next one this release moves the clients to (--next-pubkey): "
                "publish the client built with the new key");
        return refuse(
            "trusts another update key than the one this release is checked with (a development build?): "
            "publish the client built with the release key (or, to move the clients to a new key, give "
            "--next-pubkey with it)");
    }
    const auto origin = Url::parse(program.service);
    if (!origin || origin->host() != options.baseHost)
        return refuse("reaches the service at " + program.service + ", not at the base URL's host " + options.baseHost +
                      " (a development build?): publish the client built for that service");
    if (!marker.empty() && program.kindMarker != marker)
        return refuse("is marked as the program of " + installerKindLabel(program.kindMarker) + ", not of " +
                      installerKindLabel(marker) +
                      ": the copies it reaches would take it for another kind of copy and fail every later "
                      "update; publish what the build makes (the .deb marks its program with "
                      "packaging/linux/mark_kind.py)");
    if (program.version != version)
        return refuse("is version " + program.version + ", not the manifest's " + version +
                      ": every client would be offered this update again after installing it");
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

    const auto signedName = trustedCommentField(entry.signature, "file");
    if (signedName != name)
        return fileError(name + ".sig", "its trusted comment names " +
                                            (signedName ? "another file (file:" + *signedName + ")" : "no file") +
                                            ": sign each file under its own name");
    // The clients move to the key the signature names, and to no other.
    const std::string signedNext = trustedCommentField(entry.signature, "next-key").value_or("");
    if (signedNext != options.nextPubkey) {
        if (options.nextPubkey.empty())
            return fileError(name + ".sig",
                             "its trusted comment moves the clients to another update key (next-key): "
                             "check the release with --next-pubkey <that key's .pub file>");
        return fileError(name + ".sig", signedNext.empty()
                                            ? "its trusted comment names no next key: the clients would refuse the "
                                              "programs that trust the new one; make the release again with "
                                              "tools/release.py make --next-pubkey"
                                            : "its trusted comment moves the clients to another key than "
                                              "--next-pubkey");
    }

    const bool linux = key.starts_with("linux-");
    // The .deb's version is in its control file, which tools/release.py reads.
    const bool deb = linux && key.ends_with("-deb");
    const platform::MappedFile bytes = TRY(platform::MappedFile::open(file));
    if (deb) {
        if (!isDebPackage(bytes.span()))
            return fileError(name,
                             "is not a Debian package: copies installed from the .deb hand it to the "
                             "system's package installer");
        // What a copy installed from the .deb reads of it before the hand-over.
        auto identity = readDebIdentity(bytes.span());
        if (!identity) return fileError(name, "cannot be read as copies read it: " + identity.error());
        const ProgramIdentity expected{manifest.version, identity->program.service, options.programKey(), "DEB"};
        if (identity->package != kDebPackageName || identity->architecture != thisDebArchitecture() ||
            identity->version != manifest.version)
            return fileError(name, *debMismatch(*identity, expected, manifest.version) +
                                       ": copies would refuse it; give the .deb of this release");
        TRY(checkBuiltFor(options, identity->program, manifest.version, "DEB",
                          name + "'s " + std::string(kDebProgramPath), key));
    } else if (linux) {
        if (auto runs = checkElfProgram(bytes.span(), ElfMachine::X86_64); !runs) {
            constexpr std::string_view kClientWords = "the update is not a program for this machine: ";
            std::string why = runs.error();
            if (why.starts_with(kClientWords)) why = why.substr(kClientWords.size());
            return fileError(name, "is not a program for x86-64 Linux, which the Linux clients run on: " + why);
        }
        if (auto stripped = checkElfStripped(bytes.span()); !stripped) return fileError(name, stripped.error());
        auto identity = readProgramIdentity(bytes.span());
        if (!identity) return fileError(name, identity.error());
        TRY(checkBuiltFor(options, *identity, manifest.version, "BIN", name, key));
    } else {
        if (auto kind = recogniseInstaller(bytes.span()); !kind || *kind != PackageKind::Nsis)
            return fileError(name, "is not a Windows installer executable");
        if (auto whole = checkWholeInstaller(bytes.span()); !whole) return fileError(name, whole.error());
    }
    auto map = readText(fs::path(file) += ".blockmap");
    if (!map) return fileError(name + ".blockmap", "is missing: the block map is published beside its file");
    const auto expected = encodeBlockMap(cutIntoBlocks(bytes.span()));
    if (*map != std::string(expected.begin(), expected.end()))
        return fileError(name + ".blockmap", "is not the block map of " + name +
                                                 ": clients would build another file from it, then download it whole");
    if (linux) return {};
    // What a Windows client reads of the installer before it launches it.
    auto installer = readInstallerIdentity(bytes.span());
    if (!installer) return fileError(name, installer.error());
    return checkBuiltFor(options, {installer->version, installer->service, installer->pubkey, ""}, manifest.version, "",
                         name, key);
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
    const std::string sumsSignature = base64Of(*signature);  // (the form the manifest gives signatures in)
    if (auto verified = verifyMinisign(sumBytes, sumsSignature, options.pubkey); !verified)
        return sumsError(kSums, "does not verify: " + verified.error());
    if (trustedCommentField(sumsSignature, "file") != std::string(kSums))
        return sumsError(kSumsSignature, "its trusted comment does not name SHA256SUMS: sign it under its own name");
    // The forms sha256sum -c reads: "<sha256>  <file>" or "<sha256> *<file>",
    // the hash in either case, lines ended by LF or CRLF.
    std::map<std::string, std::string> listed;  // file -> SHA-256
    std::size_t start = 0;
    while (start < sums->size()) {
        const std::size_t end = sums->find('\n', start);
        std::string line = sums->substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? sums->size() : end + 1;
        if (line.ends_with('\r')) line.pop_back();
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*') ||
            line.find_first_not_of("0123456789abcdefABCDEF") < 64)
            return sumsError(kSums, "a line is not \"<sha256>  <file>\" (nor \"<sha256> *<file>\"): " + line);
        std::string hash = line.substr(0, 64);
        for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!listed.emplace(line.substr(66), hash).second)
            return sumsError(
                kSums, "lists " + line.substr(66) + " twice: sha256sum -c checks every line; list each file once");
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

Result<void> check(Options options) {
    const Url base = TRY(checkBaseUrl(options.baseUrl));
    options.baseUrl = base.toString();
    options.baseHost = base.host();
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
    // The clients write the date back for the page; one they cannot write fails every check.
    if (auto written = formatRfc3339(*manifest.pubDate); !written)
        return manifestError("its pub_date cannot be written back by the clients (" + written.error() +
                             "): every update check would fail; give a date from year 0 to 9999 in UTC");
    if (!manifest.platforms || manifest.platforms->empty()) return manifestError("it has no platforms table");
    for (const auto& [key, entry] : *manifest.platforms)
        if (std::none_of(std::begin(kPlatformKeys), std::end(kPlatformKeys),
                         [&](const PlatformKey& k) { return k.key == key; }))
            return manifestError("no client asks for the platform key `" + key +
                                 "`: the keys are windows-x86_64 and linux-x86_64 (linux-x86_64-deb for the .deb, "
                                 "windows-x86_64-nsis for the NSIS installer)");
    for (const PlatformKey& k : kPlatformKeys)
        if (k.needed && !manifest.platforms->contains(std::string(k.key)))
            return manifestError("it has no `" + std::string(k.key) + "` entry: every " + std::string(k.system) +
                                 " client's update check would fail; release for every system at once");

    std::error_code ec;
    std::vector<std::string> present;
    for (fs::directory_iterator it(options.folder, ec), end; !ec && it != end; it.increment(ec)) {
        present.push_back(it->path().filename().string());
        if (it->is_symlink(ec))
            return fail(present.back() +
                        ": is a symbolic link: publish the file itself (a link is published "
                        "dangling, or as the file it points to elsewhere)");
    }
    if (ec) return fail(options.folder.string() + ": " + ioErrorText(ec));
    std::sort(present.begin(), present.end());

    std::set<std::string> named = {std::string(kManifest)};
    for (const auto& [key, entry] : *manifest.platforms) TRY(checkEntry(options, manifest, key, entry, named));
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
        else if (arg == "--next-pubkey" && hasValue)
            options.nextPubkey = argv[++i];
        else {
            std::cerr << "usage: release_check --folder <dir> --pubkey <key> --current <version> --base-url <url> "
                         "[--next-pubkey <key>]\n";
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
