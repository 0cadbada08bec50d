// PageAssetTable: the page's files as constant data, generated at build time by
// tools/asset_packer. Each entry holds the file's key ("/index.html", "/assets/j/app.js")
// and its bytes as one brotli stream. The packer also builds a collision-free slot index
// over the keys, so a lookup by exact key costs one hash and one comparison and allocates
// nothing.
//
// This header has no dependencies beyond the standard library: the packer includes it too,
// so both sides compute the same hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qz {

struct PageAsset {
  std::string_view key;                   // Leading "/", forward slashes, case-sensitive.
  std::span<const unsigned char> brotli;  // The file compressed as one brotli stream.
};

struct PageAssetTable {
  std::span<const PageAsset> entries;
  // slots[page_asset_slot(key, seed, slots.size())] is the index of the entry whose key
  // hashes there, or -1. slots.size() is a power of two.
  std::span<const std::int32_t> slots;
  std::uint64_t seed = 0;

  // The entry whose key is exactly `key`, or nullptr.
  const PageAsset* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    const std::int32_t index = slots[slot_of(key, seed, slots.size())];
    if (index < 0) return nullptr;
    const PageAsset& entry = entries[static_cast<std::size_t>(index)];
    return entry.key == key ? &entry : nullptr;
  }

  // FNV-1a over the key, started from the seed; `slot_count` is a power of two.
  static constexpr std::size_t slot_of(std::string_view key, std::uint64_t seed,
                                       std::size_t slot_count) {
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (const char c : key) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
    hash ^= hash >> 29;
    return static_cast<std::size_t>(hash & (slot_count - 1));
  }
};

}  // namespace qz
