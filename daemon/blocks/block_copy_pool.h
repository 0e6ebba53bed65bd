// BlockCopyPool: the large host arrays that blocks' copies are made of, kept
// across blocks and connections, so that a new block writes memory that is
// already there rather than fresh pages (the first write to a fresh page
// costs far more than a second write to it). An array comes back when its
// block's copies go: it is disarmed (par/host_array/host_array_watch.h), so
// a GPU worker that asks its version next finds a new one and never takes
// its device copy of an earlier block's bytes for this one's; its pages in
// core are written with zeros again and every other page is dropped (never
// touched, or swapped out with old bytes), so an array from the pool reads
// as zeros, as a fresh one does. It stays the runtime's large array it was
// made as (par/host_array/host_array.h), at the same address, with its
// region entry and its GPU workers' imports.
//
// Bounds. An idle array's resident bytes are taken from the daemon-wide
// block-memory budget (block_memory_budget.h), and stay taken while a
// block that took the array holds it, until it comes back; so what blocks
// commit and what the pool keeps together never pass the budget. A
// reservation the budget cannot grant otherwise makes the pool free idle
// arrays first and, when that is not enough, stop counting lent arrays
// (a block that fills one counts its pages twice) (IdleBlockMemory). Idle
// arrays hold at most a quarter of the budget's capacity in all. An array
// that came back and finds no room is freed. An array idle for kIdleMicros
// is freed at the next pool call (releaseIdle is one; the daemon's accept
// loop calls it every second).
//
// Any thread. One lock (poolLock) guards the idle list; it is never held
// while memory is zeroed, made or freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "daemon/blocks/block_memory_budget.h"
#include "runtime/base/clock.h"
#include "runtime/base/thread.h"

namespace ot {

class BlockCopyPool final : public IdleBlockMemory {
 public:
  // Registers itself as the budget's idle holder.
  explicit BlockCopyPool(BlockMemoryBudget& budget,
                         std::function<int64_t()> clock = ot::monotonicMicros);
  // Frees every idle array; the budget has no idle holder afterwards.
  ~BlockCopyPool() override;
  BlockCopyPool(const BlockCopyPool&) = delete;
  BlockCopyPool& operator=(const BlockCopyPool&) = delete;

  // A large array (allocLargeArray) of at least `length` bytes that reads
  // as zeros: the smallest idle one that holds `length` and is not more than
  // twice as long, else a fresh one; nullptr when memory cannot be had.
  uint8_t* take(size_t length);
  // An array from take, whose block is done with it: kept zeroed, or freed
  // when the pool has no room for it (or the budget none for its pages).
  void give(uint8_t* array);

  // Frees the arrays idle for kIdleMicros or longer.
  void releaseIdle();
  // IdleBlockMemory: frees idle arrays, longest idle first; when they are
  // not enough, stops counting lent arrays' pages.
  void giveUp(uint64_t bytes) override;

  // What the idle arrays hold: their allocated bytes, and their resident
  // bytes, which are what the budget counts for them.
  uint64_t idleBytes() const;
  uint64_t idleResidentBytes() const;
  size_t idleCount() const;

  static constexpr int64_t kIdleMicros = 10'000'000;

 private:
  struct Idle {
    uint8_t* array = nullptr;
    uint64_t bytes = 0;     // allocated
    uint64_t resident = 0;  // taken from the budget
    int64_t since = 0;      // when it came back
  };

  uint64_t bound() const { return budget_.capacity() / 4; }
  // Takes out of the list (under poolLock) the idle arrays that `keep`
  // refuses; the caller frees them once the lock is let go.
  template <class Keep>
  std::vector<Idle> takeOut(Keep keep);
  void free(const std::vector<Idle>& arrays);
  // The resident bytes counted for an array lent to a block (0: none),
  // no longer noted.
  uint64_t takeLent(uint8_t* array);

  BlockMemoryBudget& budget_;
  const std::function<int64_t()> clock_;
  mutable Mutex poolLock_;
  std::vector<Idle> idle_;  // guarded by poolLock_, oldest first
  uint64_t idleBytes_ = 0;  // guarded by poolLock_
  // Arrays taken from the idle list, with the resident bytes they still
  // hold in the budget; guarded by poolLock_.
  std::unordered_map<uint8_t*, uint64_t> lent_;
};

}  // namespace ot
