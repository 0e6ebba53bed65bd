#include "daemon/stores/slice_cache.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "par/fnv1a.h"
#include "runtime/base/populate_pages.h"

namespace ot {

namespace {

// Set while the cache lets go of a buffer it wants to write again: the
// buffer's deleter, when this very release is its last, hands the bytes'
// memory over instead of freeing it (after the last holder's release, so
// every reader is done with it).
thread_local ByteBuffer* caughtBuffer = nullptr;

struct FreeOrCatch {
  void operator()(const ByteBuffer* bytes) const {
    auto* owned = const_cast<ByteBuffer*>(bytes);  // made by newSliceBytes
    if (caughtBuffer != nullptr) *caughtBuffer = std::move(*owned);
    delete owned;
  }
};

SliceBytes newSliceBytes(ByteBuffer bytes) {
  return SliceBytes(new ByteBuffer(std::move(bytes)), FreeOrCatch{});
}

// What a buffer of `size` bytes is charged: its memory, which from 2 MiB on
// is rounded up to whole pages (large_buffer.h); INT64_MAX, more than any
// capacity, where that does not fit.
int64_t charged(size_t size) {
  const size_t footprint = largeBufferFootprint(size);
  return footprint > size_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(footprint);
}

// A buffer this long or longer that has to grow takes its pages at once
// before the copy (populate_pages.h); a shorter one takes few faults.
constexpr size_t kPopulateBytes = size_t{256} << 10;

// The bytes into the buffer, which keeps its memory when it is long
// enough. The memory a longer store needs is taken whole, then written.
void copyInto(ByteBuffer& buffer, std::span<const uint8_t> bytes) {
  if (buffer.capacity() < bytes.size() && bytes.size() >= kPopulateBytes) {
    buffer.clear();  // nothing of it to move
    buffer.reserve(bytes.size());
    populatePages(buffer.data(), bytes.size());  // when it cannot, the copy faults them in
  }
  assignBytes(buffer, bytes.data(), bytes.size());
}

}  // namespace

std::string SliceKey::text() const {
  char text[112];
  std::snprintf(text, sizeof text, "%" PRId64 ":%d:%" PRIu32 ":%" PRId64 ":%" PRId64,
                int64_t{sourceFnv}, buffer ? 1 : 0, index, offset, length);
  return text;
}

SliceKey sliceCacheKey(uint32_t sourceFnv, bool buffer, uint32_t index, int64_t offset,
                       int64_t length) {
  return {sourceFnv, buffer, index, offset, length};
}

uint32_t sliceSourceFnv(std::string_view sourceText) {
  return fnv1a32(sourceText, kFnv1aOffsetBasis);
}

size_t SliceCache::KeyHash::operator()(const SliceKey& key) const {
  // Mixes the fields with the 64-bit golden-ratio multiplier; offsets and
  // lengths of one array differ in their middle bits.
  uint64_t h = (uint64_t{key.sourceFnv} << 32 | key.index) ^ (key.buffer ? 0x9e3779b9u : 0);
  h = (h ^ static_cast<uint64_t>(key.offset)) * 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 29) ^ static_cast<uint64_t>(key.length)) * 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

SliceCache::SliceCache(int64_t capacity) : capacity_(capacity) {}

SliceBytes SliceCache::getCachedSlice(const SliceKey& key, uint64_t expectedHash) {
  std::lock_guard<std::mutex> hold(cacheLock_);
  auto found = byKey_.find(key);
  if (found == byKey_.end() || found->second->hash != expectedHash) return nullptr;
  Entry& entry = *found->second;
  entry.useStamp = ++useClock_;
  entries_.splice(entries_.end(), entries_, found->second);
  return entry.bytes;
}

SliceCacheRoom& SliceCacheRoom::operator=(SliceCacheRoom&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = std::exchange(other.cache_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void SliceCacheRoom::release() {
  if (cache_ == nullptr) return;
  std::lock_guard<std::mutex> hold(cache_->cacheLock_);
  cache_->heldBytes_ -= bytes_;
  cache_->inFlightBytes_ -= bytes_;
  cache_ = nullptr;
}

std::optional<SliceCache::Room> SliceCache::reserveRoom(int64_t length) {
  if (length < 0) return std::nullopt;
  const int64_t bytes = charged(static_cast<size_t>(length));
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (bytes > capacity_.load(std::memory_order_relaxed) - heldBytes_) return std::nullopt;
  heldBytes_ += bytes;
  inFlightBytes_ += bytes;
  return Room(this, bytes);
}

template <class Fill>
void SliceCache::store(const SliceKey& key, uint64_t hash, size_t size, bool recycle, Room room,
                       Fill fill) {
  const int64_t length = charged(size);
  if (length > capacity_.load(std::memory_order_relaxed)) return;
  // Whatever the store lets go of (the replaced buffer, evicted entries) is
  // freed after the lock is released; one of them that no reader holds
  // takes the bytes in place of fresh memory. The bytes are copied outside
  // the lock, into a buffer no reader can reach.
  ByteBuffer buffer;
  Entries released;
  {
    std::unique_lock<std::mutex> hold(cacheLock_);
    // One store of a key copies at a time: a later one waits for it to end,
    // and is then only a use of the same bytes or replaces other bytes.
    copied_.wait(hold, [&] { return copying_.count(key) == 0; });
    if (room.cache_ == this) {  // the entry's bytes from here on
      heldBytes_ -= room.bytes_;
      inFlightBytes_ -= room.bytes_;
      room.cache_ = nullptr;
    }
    // What no eviction can free (rooms and copies in flight) must leave
    // room for the bytes.
    if (length > capacity_.load(std::memory_order_relaxed) - inFlightBytes_) return;
    auto found = byKey_.find(key);
    if (found != byKey_.end() && found->second->hash == hash &&
        found->second->bytes->size() == size) {
      // The same bytes again (the hash is the daemon's own, or checked
      // against the bytes): only a use.
      found->second->useStamp = ++useClock_;
      entries_.splice(entries_.end(), entries_, found->second);
      return;
    }
    if (found != byKey_.end()) {
      heldBytes_ -= charged(found->second->bytes->size());
      released.splice(released.end(), entries_, found->second);
      byKey_.erase(found);
    }
    heldBytes_ += length;  // the room of the bytes, held while they are copied
    const int64_t capacity = capacity_.load(std::memory_order_relaxed);
    while (heldBytes_ > capacity && !entries_.empty()) {
      auto victim = entries_.begin();
      heldBytes_ -= charged(victim->bytes->size());
      byKey_.erase(victim->key);
      released.splice(released.end(), entries_, victim);
    }
    if (recycle) buffer = recycledBuffer(released, size);
    copying_.insert(key);
    inFlightBytes_ += length;
  }
  fill(buffer);
  SliceBytes copy = newSliceBytes(std::move(buffer));
  {
    // No other store of the key came in meanwhile: they wait for this one.
    std::lock_guard<std::mutex> hold(cacheLock_);
    copying_.erase(key);
    inFlightBytes_ -= length;
    entries_.push_back(Entry{key, hash, std::move(copy), ++useClock_});
    byKey_.emplace(key, std::prev(entries_.end()));
  }
  copied_.notify_all();
}

void SliceCache::putCachedSlice(const SliceKey& key, uint64_t hash,
                                std::span<const uint8_t> bytes) {
  store(key, hash, bytes.size(), true, Room(),
        [&](ByteBuffer& buffer) { copyInto(buffer, bytes); });
}

void SliceCache::putCachedBuffer(const SliceKey& key, uint64_t hash, ByteBuffer bytes,
                                 Room room) {
  store(key, hash, bytes.size(), false, std::move(room),
        [&](ByteBuffer& buffer) { buffer = std::move(bytes); });
}

ByteBuffer SliceCache::recycledBuffer(Entries& released, size_t length) {
  ByteBuffer buffer;
  for (Entry& entry : released) {
    // A buffer whose memory is more than twice what the entry is charged
    // would hold memory the entry does not count. One a reader still holds
    // is let go of as it stands.
    const size_t capacity = entry.bytes->capacity();
    if (entry.bytes.use_count() != 1 || capacity < length ||
        largeBufferFootprint(capacity) / 2 > largeBufferFootprint(length)) {
      continue;
    }
    caughtBuffer = &buffer;
    entry.bytes.reset();
    caughtBuffer = nullptr;
    if (buffer.capacity() > 0) break;
  }
  return buffer;
}

uint64_t SliceCache::cachedSliceHash(const SliceKey& key) const {
  std::lock_guard<std::mutex> hold(cacheLock_);
  auto found = byKey_.find(key);
  return found == byKey_.end() ? 0 : found->second->hash;
}

int64_t SliceCache::heldBytes() const {
  std::lock_guard<std::mutex> hold(cacheLock_);
  return heldBytes_;
}

int64_t SliceCache::capacity() const { return capacity_.load(std::memory_order_relaxed); }

void SliceCache::setCapacity(int64_t bytes) { capacity_.store(bytes, std::memory_order_relaxed); }

SliceCache& sliceCache() {
  // Never destroyed: detached connection threads may still use it while
  // the process ends.
  static SliceCache* cache = new SliceCache();
  return *cache;
}

int64_t sliceCacheMegabytes(int64_t optionMegabytes, uint64_t deviceTotalBytes) {
  if (optionMegabytes > 0) return optionMegabytes;
  return deviceTotalBytes == 0 ? 1024 : static_cast<int64_t>(deviceTotalBytes >> 21);
}

}  // namespace ot
