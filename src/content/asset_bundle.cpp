/*
 * Finds compressed assets by key with one hash and one string comparison. A seed search gives each
 * key a slot of its own in a power-of-two table; a lookup hashes with that seed, follows the slot
 * to an entry and decodes its Brotli stream. AssetBundle holds views only, so the tables must
 * outlive it; OwnedAssetBundle keeps them beside it.
 */
#include "content/asset_bundle.h"

#include "content/brotli_stream.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace solvane {

std::string normalizeAssetKey(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    // Runs one step past the end so that the last segment is closed like the others: "a//./b"
    // gives "/a/b".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            std::string_view segment = path.substr(start, i - start);
            if (!segment.empty() && segment != ".") {
                key += '/';
                key += segment;
            }
            start = i + 1;
        }
    }
    return key.empty() ? "/" : key;
}

std::uint64_t assetKeyHash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

// The keys must be distinct and no more than `slotCount`; otherwise no seed fits and the search
// never ends.
std::uint64_t findPerfectSeed(std::span<const std::string_view> keys, std::size_t slotCount) {
    std::vector<bool> used(slotCount);
    for (std::uint64_t seed = 0;; ++seed) {
        std::fill(used.begin(), used.end(), false);
        bool clash = false;
        for (auto key : keys) {
            const std::size_t slot = assetKeyHash(seed, key) & (slotCount - 1);
            if (used[slot]) {
                clash = true;
                break;
            }
            used[slot] = true;
        }
        if (!clash) return seed;
    }
}

AssetBundle::AssetBundle(std::span<const AssetEntry> entries, std::uint64_t seed, std::span<const std::int32_t> slots)
    : entries_(entries), seed_(seed), slots_(slots) {}

const AssetEntry* AssetBundle::find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::int32_t index = slots_[assetKeyHash(seed_, key) & (slots_.size() - 1)];
    if (index < 0) return nullptr;
    const AssetEntry& entry = entries_[static_cast<std::size_t>(index)];
    // An absent key can hash to an occupied slot, so the key itself decides.
    return entry.key == key ? &entry : nullptr;
}

std::optional<ByteBuffer> AssetBundle::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    return brotliDecode(entry->data);
}

OwnedAssetBundle::OwnedAssetBundle(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files)
    : files_(std::move(files)) {
    std::vector<std::string_view> keys;
    for (const auto& [key, data] : files_) {
        // Equal keys clash under every seed, so they must be refused before the search.
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            throw std::invalid_argument("duplicate asset key " + key);
        entries_.push_back({key, data});
        keys.push_back(key);
    }
    std::size_t slotCount = 1;
    while (slotCount < 2 * keys.size()) slotCount *= 2;
    const std::uint64_t seed = findPerfectSeed(keys, slotCount);
    slots_.assign(slotCount, -1);
    for (std::size_t i = 0; i < keys.size(); ++i)
        slots_[assetKeyHash(seed, keys[i]) & (slotCount - 1)] = static_cast<std::int32_t>(i);
    // Comes last: the bundle views `entries_` and `slots_`, whose buffers must not move any more.
    bundle_.emplace(entries_, seed, slots_);
}

}  // namespace solvane
