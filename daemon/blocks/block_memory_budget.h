// The daemon-wide budget of memory committed to blocks' copies: the whole
// arrays a PREPARE fills, from DATA or from the slice cache. A link
// reserves what it is about to write just before it writes it (DATA's
// bytes piece by piece as they come) and holds the reservation as long as
// the block's copies live; a reservation the budget cannot grant makes the
// block wait (its answer is busy), so peers together never make the daemon
// commit more than the budget. Idle memory that the daemon keeps for later
// blocks (the block-copy pool) is counted in the same budget and given up
// when a reservation would not fit otherwise. Any thread; the count is one
// atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace ot {

// Memory the budget counts that its holder keeps only for reuse and gives
// up on demand.
class IdleBlockMemory {
 public:
  virtual ~IdleBlockMemory() = default;
  // Frees idle memory until at least `bytes` of what it took from the
  // budget went back, or none is left.
  virtual void giveUp(uint64_t bytes) = 0;
};

class BlockMemoryBudget {
 public:
  // Half of this machine's physical memory (2 GiB when it does not tell).
  BlockMemoryBudget();
  // A budget of the given bytes, for other memory counted the same way.
  explicit BlockMemoryBudget(uint64_t capacity) : capacity_(capacity) {}
  BlockMemoryBudget(const BlockMemoryBudget&) = delete;
  BlockMemoryBudget& operator=(const BlockMemoryBudget&) = delete;

  // Takes the bytes; false, taking nothing, when they would pass the
  // capacity.
  bool tryTake(uint64_t bytes);
  // As tryTake, but when the bytes do not fit, the idle holder first gives
  // up what it keeps (as much as is short) and the bytes are tried again.
  bool tryTakeMakingRoom(uint64_t bytes);
  void giveBack(uint64_t bytes) { taken_.fetch_sub(bytes, std::memory_order_acq_rel); }
  // Whether tryTakeMakingRoom would grant the bytes now: the idle holder
  // gives up what is short, as there; takes nothing (a later take may
  // still fail).
  bool couldGrant(uint64_t bytes);

  uint64_t taken() const { return taken_.load(std::memory_order_acquire); }
  uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  // Set at start-up, before the first connection (tests set a small one).
  void setCapacity(uint64_t bytes) { capacity_.store(bytes, std::memory_order_relaxed); }
  // The holder of idle memory counted here (none: nullptr); set by the
  // holder when it is made, before the first connection, cleared when it
  // goes.
  void setIdleHolder(IdleBlockMemory* holder) { idle_.store(holder, std::memory_order_release); }

 private:
  // Has the idle holder give up what the bytes lack.
  void makeRoomFor(uint64_t bytes);

  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> capacity_;
  std::atomic<IdleBlockMemory*> idle_{nullptr};
};

// Bytes of one block taken from the budget, given back when it goes (or is
// replaced). Owned by one connection's thread, beside the block's copies.
class BlockMemoryReservation {
 public:
  BlockMemoryReservation() = default;
  BlockMemoryReservation(BlockMemoryReservation&& other) noexcept
      : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  BlockMemoryReservation& operator=(BlockMemoryReservation&& other) noexcept;
  BlockMemoryReservation(const BlockMemoryReservation&) = delete;
  BlockMemoryReservation& operator=(const BlockMemoryReservation&) = delete;
  ~BlockMemoryReservation() { release(); }

  // Adds bytes from the budget to this reservation (making room in it:
  // tryTakeMakingRoom); false, adding nothing, when the budget cannot grant
  // them.
  bool grow(BlockMemoryBudget& budget, uint64_t bytes);
  void release();
  uint64_t bytes() const { return bytes_; }

 private:
  BlockMemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace ot
