// What a remote worker knows its daemon holds in its slice cache: for each
// slice it sent with its bytes, and each result slice that came back, the
// content hash under the slice's key (kind, index, byte offset, byte
// length). The key names no block: the same range of the same array index
// in a later block is the same key, and only an equal hash makes the slice
// held. Owned by one worker and used by its one driving thread; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace ot {

struct HeldSliceKey {
  uint8_t kind = 0;    // 0 argument array, 1 named buffer
  uint32_t index = 0;  // its position in the layout
  int64_t byteOffset = 0;
  int64_t byteLength = 0;

  bool operator==(const HeldSliceKey&) const = default;
};

// The key as reports show it: "kind:index:offset:length" in decimal.
std::string heldSliceKeyText(const HeldSliceKey& key);
// A content hash as reports show it: signed decimal (all ones is "-1").
std::string sliceHashText(uint64_t hash);

class HeldSlices {
 public:
  // The daemon holds the slice with this content.
  bool holds(const HeldSliceKey& key, uint64_t hash) const;
  // It does from now on (replacing what the key held before).
  void note(const HeldSliceKey& key, uint64_t hash);
  // The hash filed under the key; none when there is none.
  const uint64_t* find(const HeldSliceKey& key) const;
  size_t size() const { return hashes_.size(); }

 private:
  // The key is kept binary: its text is made only for a report line, never
  // on the path of a tile.
  struct KeyHash {
    size_t operator()(const HeldSliceKey& key) const;
  };
  std::unordered_map<HeldSliceKey, uint64_t, KeyHash> hashes_;
};

}  // namespace ot
