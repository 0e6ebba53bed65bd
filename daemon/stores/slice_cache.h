// The daemon's slice cache: byte ranges of blocks' arrays and named buffers
// that programs sent (whole arrays in DATA, slices in TILE) or that the
// daemon sent back (result slices), each kept with its content hash, so a
// program can name bytes the daemon already has instead of sending them.
// One cache serves the whole process; it keeps at most its capacity in
// bytes and evicts the entries whose last store or hit lies furthest back.
// An entry's bytes live in a ByteBuffer (large_buffer.h): from 2 MiB on a
// region of its own, counted as that region's whole pages
// (largeBufferFootprint), as are rooms.
//
// Every connection thread uses it at once. One lock (cacheLock) guards the
// entries, their order, the byte count and the stores copying; it is held
// only inside each operation, never while bytes are copied, hashed or freed
// (a store that waits for another store of its key waits without it).
// Callers compute hashes and keys before they call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/base/large_buffer.h"

namespace ot {

// An entry's key: the block's source (sourceFnv, the 32-bit FNV-1a of its
// first section), whether it is a named buffer, its index in the block
// description, and the byte range. Two programs whose sources open alike
// share entries; the hash kept with the bytes keeps them apart.
struct SliceKey {
  uint32_t sourceFnv = 0;
  bool buffer = false;
  uint32_t index = 0;
  int64_t offset = 0;
  int64_t length = 0;

  // "sourceFnv:kind:index:offset:length" ("7:0:2:4096:1024"), as report
  // lines print it.
  std::string text() const;
  bool operator==(const SliceKey&) const = default;
};

SliceKey sliceCacheKey(uint32_t sourceFnv, bool buffer, uint32_t index, int64_t offset,
                       int64_t length);

// A block's sourceFnv: the standard 32-bit FNV-1a of its source text up to
// the first zero byte (its first section). Computed once per block.
uint32_t sliceSourceFnv(std::string_view sourceText);

// Cached bytes as handed out: shared and never changed. A store under the
// same key replaces the buffer, so a reader that holds the old one keeps
// reading what it was given.
using SliceBytes = std::shared_ptr<const ByteBuffer>;

class SliceCache;

// Room in a slice cache for a copy made outside it and stored later: counted
// in the cache's held bytes from when it is taken (SliceCache::reserveRoom)
// until it is handed to a store or dropped, so copies in flight on several
// links together never take the cache past its capacity. Moved, never
// copied; one thread at a time.
class SliceCacheRoom {
 public:
  SliceCacheRoom() = default;
  SliceCacheRoom(SliceCacheRoom&& other) noexcept : cache_(other.cache_), bytes_(other.bytes_) {
    other.cache_ = nullptr;
  }
  SliceCacheRoom& operator=(SliceCacheRoom&& other) noexcept;
  SliceCacheRoom(const SliceCacheRoom&) = delete;
  SliceCacheRoom& operator=(const SliceCacheRoom&) = delete;
  ~SliceCacheRoom() { release(); }

  void release();

 private:
  friend class SliceCache;
  SliceCacheRoom(SliceCache* cache, int64_t bytes) : cache_(cache), bytes_(bytes) {}
  SliceCache* cache_ = nullptr;
  int64_t bytes_ = 0;
};

class SliceCache {
 public:
  using Room = SliceCacheRoom;
  explicit SliceCache(int64_t capacity = kDefaultCapacity);
  SliceCache(const SliceCache&) = delete;
  SliceCache& operator=(const SliceCache&) = delete;

  // The bytes under the key when they were stored with this hash; a hit
  // makes the entry the most recently used. Another hash is a miss that
  // leaves the entry as it was.
  SliceBytes getCachedSlice(const SliceKey& key, uint64_t expectedHash);
  // Stores a copy under the key with the hash (the caller's: the cache
  // never hashes), replacing an entry of that key, and makes it the most
  // recently used; least recently used entries are evicted, never this one,
  // until the held bytes fit. The copy goes into the buffer of the replaced
  // or an evicted entry when no reader holds it (and it is at most twice
  // as long), so a cache that is full or stores a key again writes memory
  // it already has; a reader that holds a buffer keeps its bytes. The same
  // hash and length under the key again only count as a use: those bytes
  // are the ones kept. While the bytes are copied a reader of the key finds
  // nothing, and another store of the key (from another thread) waits for
  // the copy to end: it is then a use of the same bytes, or replaces them.
  // Bytes longer than the capacity, or than what rooms and copies in
  // flight leave of it, change nothing.
  void putCachedSlice(const SliceKey& key, uint64_t hash, std::span<const uint8_t> bytes);
  // The same with the buffer itself in place of a copy (its bytes are the
  // entry's, counted by their footprint, so its capacity should not be much
  // more), for bytes already copied elsewhere; the room the copy held, when
  // given, goes to the entry.
  void putCachedBuffer(const SliceKey& key, uint64_t hash, ByteBuffer bytes,
                       Room room = {});
  // Room for `length` bytes when the cache has it free, beside its entries
  // and every room and copy in flight, without evicting; none otherwise.
  std::optional<Room> reserveRoom(int64_t length);

  // The hash stored under the key, 0 without an entry; not a use.
  uint64_t cachedSliceHash(const SliceKey& key) const;

  int64_t heldBytes() const;
  int64_t capacity() const;
  // Set once at start-up, before connections; a lower capacity takes effect
  // at the next store.
  void setCapacity(int64_t bytes);

  static constexpr int64_t kDefaultCapacity = int64_t{1} << 30;

 private:
  friend class SliceCacheRoom;
  struct KeyHash {
    size_t operator()(const SliceKey& key) const;
  };
  struct Entry {
    SliceKey key;
    uint64_t hash = 0;
    SliceBytes bytes;
    int64_t useStamp = 0;  // the use clock at the entry's last store or hit
  };
  using Entries = std::list<Entry>;

  // A store of `length` bytes that fill(buffer) writes into the buffer the
  // entry will hold: one let go of by the store (recycle) or an empty one.
  // `room` is what the caller held for these bytes (Room), handed over.
  template <class Fill>
  void store(const SliceKey& key, uint64_t hash, size_t length, bool recycle, Room room, Fill fill);

  // Takes out of the entries let go of (under cacheLock) the buffer of one
  // that only the cache holds and that fits `length`; empty when none does.
  static ByteBuffer recycledBuffer(Entries& released, size_t length);

  // Why eviction is a list and not a scan: every store and every hit takes
  // a new, higher stamp, so the entry with the lowest stamp is always the
  // one that was used least recently. Keeping entries in order of use (a hit
  // or store moves its entry to the back) puts that victim at the front, and
  // eviction costs O(1) instead of a walk over every entry.
  mutable std::mutex cacheLock_;
  // Guarded by cacheLock_: the entries, least recently used first, their
  // index by key, the sum of their lengths and the use clock.
  Entries entries_;
  std::unordered_map<SliceKey, Entries::iterator, KeyHash> byKey_;
  int64_t heldBytes_ = 0;
  // The part of heldBytes_ that is no entry yet: rooms taken and bytes
  // being copied by stores.
  int64_t inFlightBytes_ = 0;
  int64_t useClock_ = 0;
  // The keys whose stores are copying their bytes now (one store a key).
  std::unordered_set<SliceKey, KeyHash> copying_;
  std::condition_variable copied_;  // a store's bytes are in
  // Read outside the lock too: a store longer than the capacity is turned
  // away before its bytes are copied.
  std::atomic<int64_t> capacity_;
};

// The process's cache, made on first use with the default capacity and
// kept until the process ends; the daemon's start-up sets its capacity
// before it accepts connections.
SliceCache& sliceCache();

// --- The cache's size at start-up.

// The megabytes of the -cache option when above 0; otherwise half the first
// GPU's device memory in whole megabytes (its total in bytes >> 21), or 1024
// when the device does not tell its total.
int64_t sliceCacheMegabytes(int64_t optionMegabytes, uint64_t deviceTotalBytes);

}  // namespace ot
