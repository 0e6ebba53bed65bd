#include "daemon/blocks/block_copy_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "par/host_array/host_array.h"
#include "par/host_array/host_array_watch.h"

namespace ot {

namespace {

// The array's allocated bytes: what allocLargeArray was asked for, in
// whole allocation units.
uint64_t allocatedBytes(uint8_t* array) {
  const LargeArrayHeader* header = largeArrayHeader(array);
  const uint64_t bytes = std::max<uint64_t>(header->elementCount * header->elementSize, 1);
  return (bytes + kLargeArrayUnit - 1) & ~uint64_t{kLargeArrayUnit - 1};
}

// Whether the array is a twin mapping (shared memory) rather than heap.
bool isSharedMapping(uint8_t* array) { return (largeArrayHeader(array)->allocationBase & 1) != 0; }

// Makes the pages of [from, from + length) read as zeros without writing
// them: their memory (in core or swapped out) is let go of, and a later
// read or write finds fresh zero pages. False when the system refused.
bool dropPages(uint8_t* array, uint64_t from, uint64_t length, bool shared) {
  // Shared memory keeps its contents past MADV_DONTNEED; only a hole
  // punched in it (MADV_REMOVE) is gone in both views.
  return madvise(array + from, length, shared ? MADV_REMOVE : MADV_DONTNEED) == 0;
}

// Makes the whole array read as zeros again and returns its resident bytes.
// Pages in core (written, read, or written by a device through an import)
// are written with zeros, so they stay and cost nothing next time; every
// other page is dropped, so that a page written and then swapped out (which
// the residency does not show) never comes back with its old bytes. Where
// the residency cannot be had, or a drop is refused, the bytes are written.
uint64_t zeroTouchedPages(uint8_t* array, uint64_t bytes) {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  if (mincore(array, bytes, resident.data()) != 0) {
    std::memset(array, 0, bytes);
    return bytes;
  }
  const bool shared = isSharedMapping(array);
  uint64_t touched = 0;
  for (size_t first = 0; first < resident.size();) {
    const bool inCore = (resident[first] & 1) != 0;
    size_t end = first;
    while (end < resident.size() && ((resident[end] & 1) != 0) == inCore) ++end;
    const uint64_t from = first * page;
    const uint64_t length = std::min<uint64_t>(end * page, bytes) - from;
    if (inCore || !dropPages(array, from, length, shared)) {
      std::memset(array + from, 0, length);
      touched += length;
    }
    first = end;
  }
  return touched;
}

}  // namespace

BlockCopyPool::BlockCopyPool(BlockMemoryBudget& budget, std::function<int64_t()> clock)
    : budget_(budget), clock_(std::move(clock)) {
  budget_.setIdleHolder(this);
}

BlockCopyPool::~BlockCopyPool() {
  budget_.setIdleHolder(nullptr);
  free(takeOut([](const Idle&) { return false; }));
}

template <class Keep>
std::vector<BlockCopyPool::Idle> BlockCopyPool::takeOut(Keep keep) {
  std::vector<Idle> out;
  std::lock_guard<Mutex> hold(poolLock_);
  std::erase_if(idle_, [&](const Idle& idle) {
    if (keep(idle)) return false;
    idleBytes_ -= idle.bytes;
    out.push_back(idle);
    return true;
  });
  return out;
}

void BlockCopyPool::free(const std::vector<Idle>& arrays) {
  for (const Idle& idle : arrays) {
    budget_.giveBack(idle.resident);
    freeLargeArray(idle.array);
  }
}

uint8_t* BlockCopyPool::take(size_t length) {
  releaseIdle();
  {
    std::lock_guard<Mutex> hold(poolLock_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->bytes < length || it->bytes / 2 > length) continue;
      if (best == idle_.end() || it->bytes < best->bytes) best = it;
    }
    if (best != idle_.end()) {
      // Its resident pages stay counted while the block holds them (they
      // are memory the block has, filled or not) and go back with it.
      const Idle found = *best;
      idleBytes_ -= found.bytes;
      idle_.erase(best);
      if (found.resident > 0) lent_.emplace(found.array, found.resident);
      return found.array;
    }
  }
  return static_cast<uint8_t*>(allocLargeArray(length, 1, nullptr));
}

uint64_t BlockCopyPool::takeLent(uint8_t* array) {
  std::lock_guard<Mutex> hold(poolLock_);
  auto found = lent_.find(array);
  if (found == lent_.end()) return 0;
  const uint64_t resident = found->second;
  lent_.erase(found);
  return resident;
}

void BlockCopyPool::give(uint8_t* array) {
  if (array == nullptr) return;
  releaseIdle();
  const uint64_t lent = takeLent(array);
  const uint64_t bytes = allocatedBytes(array);
  bool room = false;
  {
    std::lock_guard<Mutex> hold(poolLock_);
    room = idleBytes_ + bytes <= bound();
    if (room) idleBytes_ += bytes;  // its room, held while it is zeroed
  }
  uint64_t resident = 0;
  if (room) {
    // Disarmed first: its zeros need no trips, and a disarmed array has a
    // new version when a GPU worker next asks, whatever was written.
    unwatchWrites(array);
    resident = zeroTouchedPages(array, bytes);
    // What it held counted while lent is kept for it, only the rest taken.
    room = resident <= lent || budget_.tryTake(resident - lent);
    if (room && resident < lent) budget_.giveBack(lent - resident);
    if (!room) {
      std::lock_guard<Mutex> hold(poolLock_);
      idleBytes_ -= bytes;
    }
  }
  if (!room) {
    budget_.giveBack(lent);
    freeLargeArray(array);
    return;
  }
  std::lock_guard<Mutex> hold(poolLock_);
  idle_.push_back({array, bytes, resident, clock_()});
}

void BlockCopyPool::releaseIdle() {
  const int64_t now = clock_();
  free(takeOut([now](const Idle& idle) { return now - idle.since < kIdleMicros; }));
}

void BlockCopyPool::giveUp(uint64_t bytes) {
  uint64_t freed = 0;
  // The list is oldest first: the first arrays refused are the longest idle.
  free(takeOut([&](const Idle& idle) {
    if (freed >= bytes) return true;
    freed += idle.resident;
    return false;
  }));
  if (freed >= bytes) return;
  // Still short: lent arrays' pages stop being counted. A block that fills
  // the pages of an array it took counts them twice (lent and reserved);
  // without this a block near the whole budget, given the same array each
  // time it asks, would find no room ever.
  uint64_t forgiven = 0;
  {
    std::lock_guard<Mutex> hold(poolLock_);
    for (auto it = lent_.begin(); it != lent_.end() && freed + forgiven < bytes;) {
      forgiven += it->second;
      it = lent_.erase(it);
    }
  }
  budget_.giveBack(forgiven);
}

uint64_t BlockCopyPool::idleBytes() const {
  std::lock_guard<Mutex> hold(poolLock_);
  return idleBytes_;
}

uint64_t BlockCopyPool::idleResidentBytes() const {
  std::lock_guard<Mutex> hold(poolLock_);
  uint64_t resident = 0;
  for (const Idle& idle : idle_) resident += idle.resident;
  return resident;
}

size_t BlockCopyPool::idleCount() const {
  std::lock_guard<Mutex> hold(poolLock_);
  return idle_.size();
}

}  // namespace ot
