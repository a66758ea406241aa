// Build step: turns the public folder into the compiled-in asset bundle.
//
//   asset_pack <public-folder> <output-folder>
//
// Every file under the folder, recursively and dot-files included, becomes one
// entry: its key is made by the run-time key rule, its bytes are compressed on
// their own into one Brotli stream with a 22-bit window and written to
// <output>/streams/<n>.br; a file Brotli shrinks by less than 1 % is kept as a
// stored stream (its bytes in uncompressed meta-blocks). The streams reach the
// executable through `.incbin` in <output>/asset_bundle_data.S;
// <output>/asset_bundle.cpp holds the table and the perfect hash. Files are
// streamed, so memory stays small whatever their size; a file above 64 MiB
// is also stored (and that stream proven) on a second thread while it is
// compressed, so that an installer Brotli cannot shrink costs no more than
// its compression.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content/asset_bundle.h"
#include "content/brotli_stream.h"

namespace fs = std::filesystem;
using solvane::assetKeyHash;
using solvane::findPerfectSeed;
using solvane::normalizeAssetKey;

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr int kWindowBits = 22;
// Larger files are stored alongside their compression (see main).
constexpr std::uintmax_t kStoreAlongsideAbove = 64u << 20;

// Small files get the densest setting; large ones a fast one so that a
// several-hundred-megabyte installer packs in well under a minute.
int qualityFor(std::uintmax_t size) {
    return size <= (4u << 20) ? 11 : 5;
}

[[noreturn]] void die(const std::string& message) {
    std::cerr << "asset_pack: " << message << "\n";
    std::exit(1);
}

// Every stream is decoded again and compared with its file, a piece at a
// time (the memory of a chunk or two): a streamed reply can never fail halfway.
void proveStream(const fs::path& source, const fs::path& stream) {
    std::ifstream packed(stream, std::ios::binary), original(source, std::ios::binary);
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    std::vector<std::uint8_t> in(kChunk), out(kChunk), expected(kChunk);
    const auto fail = [&] { die("the stream of " + source.string() + " does not decode to the file"); };
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    std::size_t availableIn = 0;
    const std::uint8_t* nextIn = in.data();
    while (result != BROTLI_DECODER_RESULT_SUCCESS) {
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            packed.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
            availableIn = static_cast<std::size_t>(packed.gcount());
            nextIn = in.data();
            if (availableIn == 0) fail();  // cut short
        }
        std::size_t availableOut = out.size();
        std::uint8_t* nextOut = out.data();
        result = BrotliDecoderDecompressStream(dec.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        if (result == BROTLI_DECODER_RESULT_ERROR) fail();
        const std::size_t n = out.size() - availableOut;
        original.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(original.gcount()) != n ||
            !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), expected.begin()))
            fail();
    }
    if (availableIn != 0 || packed.peek() != std::char_traits<char>::eof() ||
        original.peek() != std::char_traits<char>::eof())
        fail();
}

std::uintmax_t compressFile(const fs::path& in, const fs::path& out, std::uintmax_t size) {
    std::ifstream input(in, std::ios::binary);
    if (!input) die("cannot read " + in.string());
    std::ofstream output(out, std::ios::binary | std::ios::trunc);
    if (!output) die("cannot write " + out.string());

    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(qualityFor(size)));
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, kWindowBits);
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                              static_cast<std::uint32_t>(std::min<std::uintmax_t>(size, 1u << 30)));

    std::vector<std::uint8_t> inBuf(kChunk), outBuf(kChunk);
    std::uintmax_t written = 0, read = 0;
    bool eof = false;
    int lastPercent = -1;
    while (true) {
        std::size_t availableIn = 0;
        if (!eof) {
            input.read(reinterpret_cast<char*>(inBuf.data()), static_cast<std::streamsize>(inBuf.size()));
            availableIn = static_cast<std::size_t>(input.gcount());
            read += availableIn;
            eof = input.eof() || availableIn == 0;
        }
        const std::uint8_t* nextIn = inBuf.data();
        const BrotliEncoderOperation op = eof ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        do {
            std::size_t availableOut = outBuf.size();
            std::uint8_t* nextOut = outBuf.data();
            if (!BrotliEncoderCompressStream(enc.get(), op, &availableIn, &nextIn, &availableOut, &nextOut, nullptr))
                die("compression failed for " + in.string());
            const std::size_t produced = outBuf.size() - availableOut;
            output.write(reinterpret_cast<const char*>(outBuf.data()), static_cast<std::streamsize>(produced));
            written += produced;
        } while (availableIn > 0 || BrotliEncoderHasMoreOutput(enc.get()));
        if (size > (64u << 20)) {
            const int percent = static_cast<int>(read * 100 / size);
            if (percent / 10 != lastPercent / 10) {
                std::cerr << "  " << percent << "%\n";
                lastPercent = percent;
            }
        }
        if (eof && BrotliEncoderIsFinished(enc.get())) break;
    }
    if (!output) die("write failed for " + out.string());
    return written;
}

// The file as a stored stream (its bytes as they are, in Brotli's
// uncompressed meta-blocks), for a file Brotli cannot shrink: the server
// hands such bytes out without decoding them.
std::uintmax_t storeFile(const fs::path& in, const fs::path& out) {
    std::ifstream input(in, std::ios::binary);
    if (!input) die("cannot read " + in.string());
    std::ofstream output(out, std::ios::binary | std::ios::trunc);
    if (!output) die("cannot write " + out.string());
    solvane::StoredBrotliWriter writer;
    std::vector<char> piece(solvane::StoredBrotliWriter::kMaxPiece);
    std::uintmax_t written = 0;
    const auto put = [&](const char* data, std::size_t n) {
        output.write(data, static_cast<std::streamsize>(n));
        written += n;
    };
    while (input.read(piece.data(), static_cast<std::streamsize>(piece.size())) || input.gcount() > 0) {
        const auto n = static_cast<std::size_t>(input.gcount());
        const solvane::ByteBuffer header = writer.beforePiece(n);
        put(reinterpret_cast<const char*>(header.data()), header.size());
        put(piece.data(), n);
    }
    const solvane::ByteBuffer end = writer.end();
    put(reinterpret_cast<const char*>(end.data()), end.size());
    if (!output) die("write failed for " + out.string());
    return written;
}

std::string cppString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

void writeIfChanged(const fs::path& path, const std::string& text) {
    std::ifstream old(path, std::ios::binary);
    if (old) {
        std::stringstream ss;
        ss << old.rdbuf();
        if (ss.str() == text) return;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: asset_pack <public-folder> <output-folder>");
    const fs::path root = argv[1], outDir = argv[2];
    if (!fs::is_directory(root)) die(root.string() + " is not a folder");
    fs::create_directories(outDir / "streams");

    std::map<std::string, fs::path> files;  // key -> file, in key order
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        const std::string key = normalizeAssetKey(fs::relative(item.path(), root).generic_string());
        if (!files.emplace(key, item.path()).second) die("two files give the key " + key);
    }

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string_view> keys;
    std::vector<std::uintmax_t> stored;
#ifdef _WIN32
    // A Windows build runs this tool under its emulator: PE sections, and
    // paths of the build machine kept as they were given.
    std::string asm_ = "\t.section .rdata,\"dr\"\n";
    const auto assemblerPath = [](const fs::path& p) {
        return (p.has_root_directory() ? p : fs::absolute(p)).generic_string();
    };
#else
    std::string asm_ = "\t.section .rodata\n";
    const auto assemblerPath = [](const fs::path& p) { return fs::absolute(p).generic_string(); };
#endif
    std::size_t index = 0;
    for (const auto& [key, path] : files) {
        const auto size = fs::file_size(path);
        std::cerr << "asset_pack: " << key << " (" << size << " bytes)\n";
        const fs::path stream = outDir / "streams" / (std::to_string(index) + ".br");
        std::uintmax_t packed = 0;
        if (size <= kStoreAlongsideAbove) {
            packed = compressFile(path, stream, size);
            if (size > 0 && packed * 100 >= size * 99) {
                packed = storeFile(path, stream);
                std::cerr << "  Brotli saves under 1 %: kept as stored bytes\n";
            }
            proveStream(path, stream);
        } else {
            // A large file (an installer) is also stored, and that stream
            // proven, on a thread of its own while it is compressed: when
            // Brotli saves under 1 %, as on an installer, the stored stream is
            // ready as the compression ends.
            const fs::path storedStream = outDir / "streams" / (std::to_string(index) + ".stored");
            std::uintmax_t storedSize = 0;
            std::thread storing([&, source = path] {
                storedSize = storeFile(source, storedStream);
                proveStream(source, storedStream);
            });
            packed = compressFile(path, stream, size);
            storing.join();
            if (packed * 100 >= size * 99) {
                fs::rename(storedStream, stream);
                packed = storedSize;
                std::cerr << "  Brotli saves under 1 %: kept as stored bytes\n";
            } else {
                fs::remove(storedStream);
                proveStream(path, stream);
            }
        }
        stored.push_back(packed);
        keys.push_back(key);
        const std::string sym = "solvane_asset_" + std::to_string(index);
        // The build tool sees only this file, not the streams it pulls in: a
        // line that changes with the source file makes an edit rebuild the data.
        const auto modified = fs::last_write_time(path).time_since_epoch().count();
        asm_ += "\t/* " + key + ": " + std::to_string(size) + " bytes, modified " + std::to_string(modified) +
                ", stored " + std::to_string(stored.back()) + " */\n";
        asm_ += "\t.balign 16\n\t.global " + sym + "\n" + sym + ":\n\t.incbin \"" + assemblerPath(stream) + "\"\n";
        ++index;
    }
#ifndef _WIN32
    asm_ += "\t.section .note.GNU-stack,\"\",@progbits\n";
#endif

    std::size_t slotCount = 1;
    while (slotCount < 2 * keys.size()) slotCount *= 2;
    const std::uint64_t seed = findPerfectSeed(keys, slotCount);
    std::vector<std::int32_t> slots(slotCount, -1);
    for (std::size_t i = 0; i < keys.size(); ++i)
        slots[assetKeyHash(seed, keys[i]) & (slotCount - 1)] = static_cast<std::int32_t>(i);

    std::string cpp =
        "// Generated by tools/asset_pack from the public folder. Do not edit.\n"
        "#include \"content/asset_bundle.h\"\n\n";
    for (std::size_t i = 0; i < keys.size(); ++i)
        cpp += "extern \"C\" const std::uint8_t solvane_asset_" + std::to_string(i) + "[];\n";
    cpp += "\nnamespace solvane {\nnamespace {\n\nconst AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < keys.size(); ++i)
        cpp += "    {std::string_view(" + cppString(keys[i]) + ", " + std::to_string(keys[i].size()) +
               "), std::span<const std::uint8_t>(solvane_asset_" + std::to_string(i) + ", " +
               std::to_string(stored[i]) + ")},\n";
    if (keys.empty()) cpp += "    {},\n";
    cpp += "};\n\nconst std::int32_t kSlots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) cpp += (i ? ", " : "") + std::to_string(slots[i]);
    cpp +=
        "};\n\n}  // namespace\n\nconst AssetBundle& compiledAssetBundle() {\n"
        "    static const AssetBundle bundle(std::span<const AssetEntry>(kEntries, " +
        std::to_string(keys.size()) + "), " + std::to_string(seed) +
        "ull, kSlots);\n"
        "    return bundle;\n}\n\n}  // namespace solvane\n";

    writeIfChanged(outDir / "asset_bundle_data.S", asm_);
    writeIfChanged(outDir / "asset_bundle.cpp", cpp);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "asset_pack: " << keys.size() << " entries in " << seconds << " s\n";
    return 0;
}
