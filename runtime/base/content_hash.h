// The system's own 64-bit content hash: it names kernel sources and array
// slices in the daemon's caches and in the client's records of what a daemon
// holds, so its definition is part of the protocol. contentHash is a pure
// function, callable from any number of threads at once; a ContentHasher
// gives the same value over bytes that come in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/base/large_buffer.h"

namespace ot {

// The hash of the bytes; the same value on every machine and at any
// alignment. Callers pass at most 2^32-1 bytes.
uint64_t contentHash(const void* bytes, size_t length);

// Copies `length` bytes from `from` to `to` (which do not overlap) and
// returns their contentHash. The copy goes piece by piece, each piece hashed
// just after it was copied, while it is still in the processor's nearest
// caches, so the bytes are read from memory once instead of once for the
// hash and once for the copy. The hash is of the bytes as read at `from`:
// whatever else writes `to` meanwhile (a device's copy into the same
// memory) cannot make it match bytes it was not taken of.
uint64_t copyHashing(void* to, const void* from, size_t length);
// The same, appending the bytes to `data` (which they do not lie in) and
// hashing them there, where only the caller writes: the hash is of the
// bytes appended, whatever writes `bytes` meanwhile. Best when the capacity
// of `data` already holds them, as a growth on the way moves what was
// appended before it.
uint64_t appendHashing(std::vector<uint8_t>& data, const void* bytes, size_t length);

// The same hash over bytes that come piece by piece, each hashed while it
// is still in the processor's caches: add() the pieces in order, of any
// lengths, then value(). The whole length is given first (the hash starts
// from it); value() of pieces that do not add up to it is some other
// number. One thread at a time.
class ContentHasher {
 public:
  explicit ContentHasher(size_t totalLength);
  void add(const void* bytes, size_t length);
  // Appends the bytes to `data` and adds them, piece by piece, each piece
  // hashed just after it was appended (appendHashing).
  void addAppending(std::vector<uint8_t>& data, const void* bytes, size_t length);
  void addAppending(ByteBuffer& data, const void* bytes, size_t length);
  uint64_t value() const;

  // The hash takes its bytes 16 at a time; a shorter tail ends it.
  static constexpr size_t kBlockBytes = 16;

 private:
  uint64_t h_;
  uint64_t a_;
  uint8_t pending_[kBlockBytes];  // the start of a block that a piece broke off
  size_t pendingLength_ = 0;
};

}  // namespace ot
