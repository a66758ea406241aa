// The compiled-in copy of the public folder: one Brotli stream per file,
// looked up by exact key through a perfect hash computed at build time.
//
// Immutable after construction; any thread may read it without a lock. Each
// `get` decodes into its own new buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/http_message.h"

namespace solvane {

struct AssetEntry {
    std::string_view key;                // "/downloads/latest.json"
    std::span<const std::uint8_t> data;  // one complete Brotli stream
};

// Keys at build time and look-ups at run time: "/" + the path's segments
// (split at "/" and "\", empty and "." segments dropped, ".." kept) joined by "/".
std::string normalizeAssetKey(std::string_view path);

// 64-bit FNV-1a of the key mixed with a seed; the bundle's slot hash.
std::uint64_t assetKeyHash(std::uint64_t seed, std::string_view key);

// Finds a seed under which every key falls in its own slot of a table of
// `slotCount` (a power of two) slots.
std::uint64_t findPerfectSeed(std::span<const std::string_view> keys, std::size_t slotCount);

class AssetBundle {
public:
    // `slots[h & (slots.size()-1)]` is the index of the entry whose key hashes
    // to h under `seed`, or -1.
    AssetBundle(std::span<const AssetEntry> entries, std::uint64_t seed, std::span<const std::int32_t> slots);

    const AssetEntry* find(std::string_view key) const;
    // The decoded bytes of the entry, or nothing when the key is absent or
    // its stream does not decode.
    std::optional<ByteBuffer> get(std::string_view key) const;

    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
    std::uint64_t seed_;
    std::span<const std::int32_t> slots_;
};

// A bundle over entries built at run time (tests, tools); owns its tables.
class OwnedAssetBundle {
public:
    explicit OwnedAssetBundle(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files);
    const AssetBundle& bundle() const { return *bundle_; }

private:
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files_;
    std::vector<AssetEntry> entries_;
    std::vector<std::int32_t> slots_;
    std::optional<AssetBundle> bundle_;
};

// The bundle compiled into this executable (generated at build time).
const AssetBundle& compiledAssetBundle();

}  // namespace solvane
