// The updater, side by side with independent tools on the same input:
//   - verification of a package on disk vs `minisign -V` on the same file;
//   - download + verify from a loopback server vs `curl | b2sum` from the
//     same server, and the download's peak memory against the package size.
// (bench/bridge_bench.py measures the same download driven by a page.)
//
//   updater_bench [size-in-MB]     (default 360)
//   updater_bench --download <url> <signature file> <key file> [<older file>] [--ca <file>]
//     one download, as bench/differential_bench.py runs it
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "bench_support.h"
#include "updater/check/update_check.h"
#include "updater/download/update_download.h"
#include "updater/verify/minisign.h"

using namespace solvane;
using namespace solvane::bench;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string shell(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Runs in a fresh process: downloads and verifies, so its peak memory is the
// download's alone. With `base`, the package is built from that file's
// blocks where its block map allows (what the download moved goes to
// standard error).
int downloadOnce(const std::string& url, const std::string& signature, const std::string& pubkey,
                 std::optional<fs::path> base, std::optional<std::string> caFile) {
    UpdaterSettings settings;
    settings.pubkey = pubkey;
    const DownloadContext context{.settings = &settings,
                                  .caFile = std::move(caFile),
                                  .differentialBase = [base] { return base; },
                                  .note = [](const std::string& line) { std::cerr << line << "\n"; }};
    PendingUpdate update;
    update.downloadUrl = *Url::parse(url);
    update.signature = signature;
    auto r = downloadAndVerify(context, update, {}, [](const Json&) {});
    if (!r) std::cerr << r.error() << "\n";
    return r ? 0 : 1;
}

// Runs in a fresh process, like the tool it is compared with.
int verifyOnce(const std::string& file, const std::string& signature, const std::string& pubkey) {
    auto r = verifyMinisignFile(file, signature, pubkey);
    if (!r) std::cerr << r.error() << "\n";
    return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--download") {
        // [--ca <file>] last: an https server's certificate authority
        std::optional<std::string> ca;
        if (argc >= 7 && std::string(argv[argc - 2]) == "--ca") ca = argv[argc - 1], argc -= 2;
        if (argc == 5 || argc == 6)
            return downloadOnce(argv[2], slurp(argv[3]), slurp(argv[4]),
                                argc == 6 ? std::optional<fs::path>(argv[5]) : std::nullopt, ca);
    }
    if (argc == 5 && std::string(argv[1]) == "--verify") return verifyOnce(argv[2], slurp(argv[3]), slurp(argv[4]));
    startLauncher();  // before the package is in memory: its children must not inherit that peak
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 360;
    const fs::path dir = fs::temp_directory_path() / ("solvane-updater-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path package = dir / "package.exe";
    std::cerr << "writing and signing a " << megabytes << " MB package...\n";
    measureCommand("head -c " + std::to_string(megabytes * 1000 * 1000) + " /dev/urandom > " + package.string());
    measureCommand("cd " + dir.string() + " && minisign -G -W -p k.pub -s k.key >/dev/null && " +
                   "minisign -S -s k.key -m package.exe >/dev/null");
    const std::string pubkey = shell("base64 -w0 " + (dir / "k.pub").string());
    const std::string signature = shell("base64 -w0 " + (dir / "package.exe.minisig").string());
    std::ofstream(dir / "sig.b64") << signature;
    std::ofstream(dir / "key.b64") << pubkey;
    const auto packageSize = static_cast<double>(fs::file_size(package));

    std::printf("%-52s %12s %12s %9s\n", "", "ours", "reference", "ratio");
    constexpr int kRounds = 5;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string keys = " " + (dir / "sig.b64").string() + " " + (dir / "key.b64").string();
    interleaved(
        "verify the package on disk vs minisign -V (s)", kRounds,
        [&] { return measureCommand(self + " --verify " + package.string() + keys).seconds; },
        [&] {
            return measureCommand("minisign -V -p " + (dir / "k.pub").string() + " -m " + package.string() +
                                  " >/dev/null")
                .seconds;
        },
        "s (each a fresh process reading the file)");

    // A loopback server for the download.
    const std::string port = "18499";
    const std::string server = "python3 -m http.server " + port + " --bind 127.0.0.1 --directory " + dir.string();
    const std::string pidFile = (dir / "server.pid").string();
    measureCommand(server + " >/dev/null 2>&1 & echo $! > " + pidFile + "; sleep 1");
    const std::string url = "http://127.0.0.1:" + port + "/package.exe";
    const std::string downloader = self + " --download " + url + keys;
    long peakKiB = 0;
    interleaved(
        "download + verify vs curl | b2sum (s)", kRounds,
        [&] {
            const Measured m = measureCommand(downloader);
            peakKiB = std::max(peakKiB, m.peakKiB);
            return m.seconds;
        },
        [&] { return measureCommand("curl -s " + url + " | b2sum >/dev/null").seconds; },
        "s (each a fresh process started from a small launcher)");
    row("download peak memory / package size", static_cast<double>(peakKiB) * 1024.0 / packageSize, 1.0,
        "x package size (written to a file as it arrives)");
    measureCommand("kill $(cat " + pidFile + ")");
    fs::remove_all(dir);
    return 0;
}
