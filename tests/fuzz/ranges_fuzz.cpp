// libFuzzer target: what a differential download reads from a server, block
// maps and ranged answers. The first byte chooses.
#include "updater/download/block_map.h"
#include "updater/net/byte_ranges.h"

using namespace solvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    if (data[0] & 1) {
        // A map that decodes encodes to the same bytes, and its blocks cover its file.
        auto map = decodeBlockMap(input);
        if (!map) return 0;
        if (encodeBlockMap(*map) != std::vector<std::uint8_t>(input.begin(), input.end())) __builtin_trap();
        std::uint64_t offset = 0;
        for (const auto& b : map->blocks) {
            if (b.offset != offset || b.length == 0 || b.length > map->cut.maximum) __builtin_trap();
            offset += b.length;
        }
        if (offset != map->fileLength) __builtin_trap();
        return 0;
    }
    // A multipart answer of a 1000-byte file (parts in any order, coalesced,
    // fewer than asked, with a preamble, padding and an epilogue), fed in
    // pieces whose sizes the first byte sets: every byte handed on lies in
    // the file, the parts only grow in number, and nothing is handed on once
    // the answer is complete.
    const std::size_t piece = 1 + (data[0] >> 1);
    auto reader = ByteRangesReader::forAnswer({{"Content-Type", "multipart/byteranges; boundary=B"}}, 1000);
    if (!reader || !reader->multipart()) __builtin_trap();
    std::size_t parts = 0;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const bool wasComplete = reader->complete();
        const auto fed = reader->feed(input.subspan(at, std::min(piece, input.size() - at)),
                                      [&](std::uint64_t position, std::span<const std::uint8_t> bytes) -> Result<void> {
                                          if (position + bytes.size() > 1000 || wasComplete) __builtin_trap();
                                          return {};
                                      });
        if (reader->partsBegun() < parts) __builtin_trap();
        parts = reader->partsBegun();
        if (!fed) break;
    }
    return 0;
}
