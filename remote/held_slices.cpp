/*
 * Keeps a map from slice key to content hash. holds() needs the key filed and an equal hash, and
 * note() overwrites whatever the key held. The two text helpers format keys and hashes for report
 * lines.
 */
#include "remote/held_slices.h"

#include <cstdio>

namespace ot {

std::string heldSliceKeyText(const HeldSliceKey& key) {
  char text[96];
  std::snprintf(text, sizeof text, "%lld:%lld:%lld:%lld", static_cast<long long>(key.kind),
                static_cast<long long>(key.index), static_cast<long long>(key.byteOffset),
                static_cast<long long>(key.byteLength));
  return text;
}

std::string sliceHashText(uint64_t hash) {
  // The cast to long long gives the signed form, so any hash of 2^63 or more prints negative.
  return std::to_string(static_cast<long long>(hash));
}

size_t HeldSlices::KeyHash::operator()(const HeldSliceKey& key) const {
  // The words mixed as a 64-bit multiply-xorshift; keys differ mostly in
  // their offsets, which this spreads over every bit.
  uint64_t h = (uint64_t{key.kind} << 32) ^ key.index;
  for (uint64_t word : {static_cast<uint64_t>(key.byteOffset), static_cast<uint64_t>(key.byteLength)}) {
    // Each word is xored in, multiplied by an odd 64-bit constant and its high bits folded down,
    // so offsets differing only in a few bits still produce hashes that differ widely.
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return static_cast<size_t>(h);
}

bool HeldSlices::holds(const HeldSliceKey& key, uint64_t hash) const {
  const uint64_t* held = find(key);
  return held != nullptr && *held == hash;
}

void HeldSlices::note(const HeldSliceKey& key, uint64_t hash) { hashes_[key] = hash; }

const uint64_t* HeldSlices::find(const HeldSliceKey& key) const {
  auto found = hashes_.find(key);
  return found == hashes_.end() ? nullptr : &found->second;
}

}  // namespace ot
