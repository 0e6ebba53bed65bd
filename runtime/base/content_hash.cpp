#include "runtime/base/content_hash.h"

#include <bit>

#include "runtime/base/little_endian.h"

namespace ot {
namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15;
constexpr uint64_t kLaneStart = 0xc2b2ae3d27d4eb4f;
constexpr uint64_t kFirstLaneFactor = 0x9fb21c651e98df25;
constexpr uint64_t kSecondLaneFactor = 0x9e6c63d0676a9a99;
constexpr uint64_t kFnvPrime = 0x100000001b3;

}  // namespace

uint64_t contentHash(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t h = uint64_t{length} ^ kGolden;
  uint64_t a = kLaneStart;
  // Two independent lanes, each a chain of xor, multiply and rotate: the
  // multiply latency bounds the speed, and the second lane runs beside the
  // first for free.
  size_t i = 0;
  for (; length - i >= 16; i += 16) {
    uint64_t x = loadLittleEndian<uint64_t>(p + i);
    uint64_t y = loadLittleEndian<uint64_t>(p + i + 8);
    h = std::rotl((h ^ x) * kFirstLaneFactor, 27);
    a = std::rotl((a ^ y) * kSecondLaneFactor, 31);
  }
  for (; i < length; ++i) h = (h ^ p[i]) * kFnvPrime;
  h ^= a * kGolden;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9;
  h ^= h >> 32;
  return h;
}

}  // namespace ot
