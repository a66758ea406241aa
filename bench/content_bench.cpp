// Asset bundle and local content, side by side with the brotli command.
//
//   content_bench [size-in-MB]     (default 360)
//
// Makes a public folder holding one installer-like file (a small compressible
// head, then incompressible data: Brotli saves under 1 %, as on a real
// installer, so the build step keeps it stored), then prints in one run:
//   - the build step (asset_pack) vs `brotli -q 5 -w 22` on the same file:
//     time and peak memory;
//   - the whole reply read as the web view reads it, in a fresh process, vs
//     `brotli -d` of the same stream (interleaved), and the handler's peak;
//   - the first 64 KiB of the reply, and decoding the largest entry of the
//     compiled-in bundle: in process, with no ratio (the command-line tool's
//     time for so little is its process start, which compares nothing).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "base/task_runtime.h"
#include "bench_support.h"
#include "content/asset_bundle.h"
#include "content/brotli_stream.h"
#include "content/local_content.h"

using namespace solvane;
using namespace solvane::bench;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void makeInstallerLike(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::size_t written = 0;
    // A compressible head, like an installer's stub and headers.
    std::string head;
    while (head.size() < (256u << 10)) head += "MZ stub section .text .rdata .data resource strings ";
    head.resize(std::min(head.size(), bytes));
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    written += head.size();
    while (written < bytes) {
        for (auto& w : block) w = rng();
        const std::size_t n = std::min(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// A child that answers one request from a bundle whose stream is mapped
// read-only from a file, as the executable's own data is, and reads the whole
// reply (its time and peak memory are measured).
// Runs in a fresh process (`content_bench --serve <stream> <size>`), so that
// nothing of the parent's memory counts.
int serveOnce(const fs::path& streamFile, std::size_t expectSize) {
    {
        const int fd = open(streamFile.c_str(), O_RDONLY);
        const auto length = static_cast<std::size_t>(fs::file_size(streamFile));
        void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) return 2;
        static const AssetEntry entries[] = {
            {"/downloads/big.exe", std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped), length)}};
        const std::uint64_t seed = 0;
        std::vector<std::int32_t> slots(2, -1);
        slots[assetKeyHash(seed, entries[0].key) & 1] = 0;
        const AssetBundle bundle(entries, seed, slots);
        TaskRuntime runtime(1);
        const LocalContentHandler handler(bundle, "https://solvane.tavik.fr", runtime);
        const HttpResponse r = handler.answer("appcontent://localhost/downloads/big.exe");
        std::size_t served = r.body.size();
        if (r.stream) {  // read as the web view reads it, 64 KiB at a time
            std::vector<std::uint8_t> piece(64 * 1024);
            while (const std::size_t n = r.stream->read(piece)) served += n;
        }
        return r.status == 200 && served == expectSize ? 0 : 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--serve") return serveOnce(argv[2], std::stoul(argv[3]));
    startLauncher();  // measured children must not inherit this process's peak
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 360;
    const std::size_t size = megabytes * 1000 * 1000;
    const fs::path dir = fs::temp_directory_path() / ("solvane-content-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "public" / "downloads");
    const fs::path big = dir / "public" / "downloads" / "big.exe";
    std::cerr << "writing a " << megabytes << " MB installer-like file...\n";
    makeInstallerLike(big, size);

    std::printf("%-52s %12s %12s %9s\n", "", "ours", "brotli CLI", "ratio");
    std::cerr << "packing with asset_pack...\n";
    const Measured pack = measureCommand(std::string(SOLVANE_ASSET_PACK) + " " + (dir / "public").string() + " " +
                                         (dir / "out").string() + " 2>/dev/null");
    std::cerr << "compressing with brotli -q 5 -w 22...\n";
    const Measured cli = measureCommand("brotli -q 5 -w 22 -f -o " + (dir / "cli.br").string() + " " + big.string());
    row("build step time (s)", pack.seconds, cli.seconds, "s");
    row("build step peak memory (MiB)", static_cast<double>(pack.peakKiB) / 1024.0,
        static_cast<double>(cli.peakKiB) / 1024.0, "MiB");
    const auto ourStream = dir / "out" / "streams" / "0.br";
    row("stored size (MB)", static_cast<double>(fs::file_size(ourStream)) / 1e6,
        static_cast<double>(fs::file_size(dir / "cli.br")) / 1e6, "MB");

    const auto stream = readAll(ourStream);
    std::cerr << (storedBrotliPieces(stream) ? "the entry is kept stored\n" : "the entry is compressed\n");
    long handlerKiB = 0;
    interleaved(
        "whole reply read vs brotli -d > /dev/null (s)", 5,
        [&] {
            const Measured m = measureCommand(fs::read_symlink("/proc/self/exe").string() + " --serve " +
                                              ourStream.string() + " " + std::to_string(size));
            handlerKiB = std::max(handlerKiB, m.peakKiB);
            return m.seconds;
        },
        [&] { return measureCommand("brotli -d -c " + ourStream.string() + " > /dev/null").seconds; },
        "s (each a fresh process; ours 64 KiB at a time)");
    // (The entry is mapped, as in the executable: its pages count.)
    row("handler peak / file size (reply read, mapped entry)",
        static_cast<double>(handlerKiB) * 1024.0 / static_cast<double>(size), 1.0, "x file size (vs 1.0)");

    // The first bytes of the reply: the handler's answer (with its read-ahead)
    // and the first 64 KiB of its stream, against the CLI's first 64 KiB.
    {
        static const AssetEntry entries[] = {{"/downloads/big.exe", stream}};
        std::vector<std::int32_t> slots(2, -1);
        slots[assetKeyHash(0, entries[0].key) & 1] = 0;
        const AssetBundle bundle(entries, 0, slots);
        TaskRuntime runtime(1);
        const LocalContentHandler handler(bundle, "https://solvane.tavik.fr", runtime);
        std::vector<std::uint8_t> piece(64 * 1024);
        double first = 0;
        for (int i = 0; i < 5; ++i)
            first += timeIt([&] {
                const HttpResponse r = handler.answer("appcontent://localhost/downloads/big.exe");
                if (!r.stream || r.stream->read(piece) != piece.size()) throw std::runtime_error("not streamed");
            });
        // (no ratio: the command-line tool's time to its first bytes is its
        // process start, not its decoder)
        alone("first 64 KiB of the reply (ms)", first / 5 * 1000, "ms, in process");
    }

    // The largest entry of the compiled-in bundle.
    const AssetEntry* largest = nullptr;
    for (const auto& e : compiledAssetBundle().entries())
        if (!largest || e.data.size() > largest->data.size()) largest = &e;
    double bundled = 0;
    const int reps = 50;
    for (int i = 0; i < reps; ++i) bundled += timeIt([&] { (void)compiledAssetBundle().get(largest->key); });
    std::string label = "decode bundled " + std::string(largest->key) + " (ms)";
    if (label.size() > 52) label = "decode largest bundled entry (ms)";
    alone(label.c_str(), bundled / reps * 1000, "ms, in process (the CLI's time would be its process start)");

    fs::remove_all(dir);
    return 0;
}
