#include "runtime/base/content_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/base/little_endian.h"

namespace ot {
namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15;
constexpr uint64_t kLaneStart = 0xc2b2ae3d27d4eb4f;
constexpr uint64_t kFirstLaneFactor = 0x9fb21c651e98df25;
constexpr uint64_t kSecondLaneFactor = 0x9e6c63d0676a9a99;
constexpr uint64_t kFnvPrime = 0x100000001b3;
constexpr size_t kBlockBytes = ContentHasher::kBlockBytes;

// The whole 16-byte blocks of `length` bytes into the two lanes; returns
// how many bytes that took. Two independent lanes, each a chain of xor,
// multiply and rotate: the multiply latency bounds the speed, and the
// second lane runs beside the first for free.
size_t mixBlocks(const uint8_t* p, size_t length, uint64_t& h, uint64_t& a) {
  size_t i = 0;
  for (; length - i >= kBlockBytes; i += kBlockBytes) {
    uint64_t x = loadLittleEndian<uint64_t>(p + i);
    uint64_t y = loadLittleEndian<uint64_t>(p + i + 8);
    h = std::rotl((h ^ x) * kFirstLaneFactor, 27);
    a = std::rotl((a ^ y) * kSecondLaneFactor, 31);
  }
  return i;
}

// The tail (fewer than 16 bytes) and the final mix.
uint64_t finish(uint64_t h, uint64_t a, const uint8_t* tail, size_t tailLength) {
  for (size_t i = 0; i < tailLength; ++i) h = (h ^ tail[i]) * kFnvPrime;
  h ^= a * kGolden;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9;
  h ^= h >> 32;
  return h;
}

}  // namespace

uint64_t contentHash(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t h = uint64_t{length} ^ kGolden;
  uint64_t a = kLaneStart;
  const size_t mixed = mixBlocks(p, length, h, a);
  return finish(h, a, p + mixed, length - mixed);
}

namespace {

// Pieces small enough that one just copied is still in the first-level
// cache for its hash, large enough that the copy runs at full speed.
constexpr size_t kCopyPieceBytes = size_t{32} << 10;

}  // namespace

uint64_t copyHashing(void* to, const void* from, size_t length) {
  auto* out = static_cast<uint8_t*>(to);
  const auto* in = static_cast<const uint8_t*>(from);
  ContentHasher hasher(length);
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(kCopyPieceBytes, length - done);
    std::memcpy(out + done, in + done, piece);
    hasher.add(in + done, piece);  // the source: only what was read counts
    done += piece;
  }
  return hasher.value();
}

uint64_t appendHashing(std::vector<uint8_t>& data, const void* bytes, size_t length) {
  ContentHasher hasher(length);
  hasher.addAppending(data, bytes, length);
  return hasher.value();
}

ContentHasher::ContentHasher(size_t totalLength)
    : h_(uint64_t{totalLength} ^ kGolden), a_(kLaneStart) {}

void ContentHasher::add(const void* bytes, size_t length) {
  if (length == 0) return;  // an empty piece may come without an address
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (pendingLength_ > 0) {
    const size_t taken = std::min(length, kBlockBytes - pendingLength_);
    std::memcpy(pending_ + pendingLength_, p, taken);
    pendingLength_ += taken;
    p += taken;
    length -= taken;
    if (pendingLength_ < kBlockBytes) return;
    mixBlocks(pending_, kBlockBytes, h_, a_);
    pendingLength_ = 0;
  }
  const size_t mixed = mixBlocks(p, length, h_, a_);
  pendingLength_ = length - mixed;
  if (pendingLength_ > 0) std::memcpy(pending_, p + mixed, pendingLength_);
}

namespace {

void append(std::vector<uint8_t>& data, const uint8_t* bytes, size_t length) {
  data.insert(data.end(), bytes, bytes + length);
}

void append(ByteBuffer& data, const uint8_t* bytes, size_t length) {
  appendBytes(data, bytes, length);
}

template <class Bytes>
void appendAdding(ContentHasher& hasher, Bytes& data, const void* bytes, size_t length) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(kCopyPieceBytes, length - done);
    const size_t at = data.size();
    append(data, in + done, piece);
    hasher.add(data.data() + at, piece);  // where only the caller writes
    done += piece;
  }
}

}  // namespace

void ContentHasher::addAppending(std::vector<uint8_t>& data, const void* bytes, size_t length) {
  appendAdding(*this, data, bytes, length);
}

void ContentHasher::addAppending(ByteBuffer& data, const void* bytes, size_t length) {
  appendAdding(*this, data, bytes, length);
}

uint64_t ContentHasher::value() const { return finish(h_, a_, pending_, pendingLength_); }

}  // namespace ot
