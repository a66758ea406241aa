// libFuzzer target: what a differential download reads from a server, block
// maps and ranged answers. The first byte chooses.
#include "updater/block_map.h"
#include "updater/byte_ranges.h"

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
    // A multipart answer of a 1000-byte file, fed in pieces whose sizes the
    // input's second byte sets: every byte handed on lies in the file.
    const std::size_t piece = 1 + (data[0] >> 1);
    auto reader = ByteRangesReader::forAnswer({{"Content-Type", "multipart/byteranges; boundary=B"}}, 1000);
    if (!reader) __builtin_trap();
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const auto fed = reader->feed(input.subspan(at, std::min(piece, input.size() - at)),
                                      [](std::uint64_t position, std::span<const std::uint8_t> bytes) -> Result<void> {
                                          if (position + bytes.size() > 1000) __builtin_trap();
                                          return {};
                                      });
        if (!fed) break;
    }
    return 0;
}
