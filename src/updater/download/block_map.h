// Block maps: a package cut into content-defined blocks, each with a strong
// hash, so that a client holding an older version of the package can tell
// which blocks of the new one it already has and fetch only the rest.
//
// Boundaries come from a rolling hash over the last 64 bytes (a gear hash),
// tested once a block has its minimum length and forced at its maximum: an
// insertion or a removal moves the boundaries near it and no later one, so
// the blocks after it are found again. The release tool writes the map of
// each package it publishes beside it (`blockMapUrl`); the client cuts the
// file it already has the same way.
//
// The map's bytes (little-endian):
//   "SVBLKMAP"               8 bytes
//   format                   u8, 1
//   hash length              u8, 16 (two SipHash-2-4 values under two fixed keys)
//   gear bits                u8 (the average block is about 2^bits bytes past the minimum)
//   reserved                 u8, 0
//   minimum, maximum length  u32, u32
//   file length              u64
//   block count              u32
//   per block: length u32, then its hash
//
// Threading: plain functions and values; any thread. Cutting a large file
// hashes half of its blocks on a thread of its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace solvane {

struct BlockCut {
    std::uint32_t minimum = 2 * 1024;
    std::uint32_t maximum = 64 * 1024;
    std::uint8_t gearBits = 13;
};

using BlockHash = std::array<std::uint8_t, 16>;

struct Block {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    BlockHash hash{};
};

struct BlockMap {
    BlockCut cut;
    std::uint64_t fileLength = 0;
    std::vector<Block> blocks;  // in order, covering the file without gaps
};

// No map is larger: its package would be over 4 GiB or its blocks tiny.
inline constexpr std::size_t kMaxBlockMapBytes = 16 * 1024 * 1024;

// How much of each block's name a cut computes: all of it (a map to
// publish), or the first half (an older file, whose blocks are looked up by
// that half; `namesFoundBlock` checks the rest of the name of a block that
// is used).
enum class BlockNames { Whole, FirstHalf };

// The map of `data`.
BlockMap cutIntoBlocks(std::span<const std::uint8_t> data, BlockCut cut = {}, BlockNames names = BlockNames::Whole);

// Whether `name` is the whole name of these bytes, which were found by the
// first half of `name` (only the second half is computed).
bool namesFoundBlock(const BlockHash& name, std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encodeBlockMap(const BlockMap& map);

// Reads a map; anything that is not one exactly (a wrong field, a length
// outside the cut's bounds, lengths that do not add up to the file's,
// trailing bytes, a cut no client would make) is refused with the reason.
Result<BlockMap> decodeBlockMap(std::span<const std::uint8_t> bytes);

// Where a package's map is published: the package's address with
// ".blockmap" after its path (before any query).
std::string blockMapUrl(std::string_view packageUrl);

}  // namespace solvane
