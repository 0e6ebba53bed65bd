#include "daemon/blocks/block_memory_budget.h"

#include "par/system_memory.h"

namespace ot {

namespace {

constexpr uint64_t kFallbackCapacity = uint64_t{2} << 30;

uint64_t halfThePhysicalMemory() {
  uint64_t total = 0;
  uint64_t available = 0;
  systemMemory(total, available);
  return total > 0 ? total / 2 : kFallbackCapacity;
}

}  // namespace

BlockMemoryBudget::BlockMemoryBudget() : capacity_(halfThePhysicalMemory()) {}

namespace {

bool fits(uint64_t taken, uint64_t capacity, uint64_t bytes) {
  return taken <= capacity && bytes <= capacity - taken;
}

}  // namespace

bool BlockMemoryBudget::tryTake(uint64_t bytes) {
  uint64_t taken = taken_.load(std::memory_order_relaxed);
  do {
    if (!fits(taken, capacity_.load(std::memory_order_relaxed), bytes)) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_acq_rel));
  return true;
}

void BlockMemoryBudget::makeRoomFor(uint64_t bytes) {
  IdleBlockMemory* idle = idle_.load(std::memory_order_acquire);
  if (idle == nullptr) return;
  const uint64_t taken = this->taken();
  const uint64_t capacity = this->capacity();
  const uint64_t room = taken < capacity ? capacity - taken : 0;
  idle->giveUp(bytes > room ? bytes - room : bytes);
}

bool BlockMemoryBudget::couldGrant(uint64_t bytes) {
  if (fits(taken(), capacity(), bytes)) return true;
  makeRoomFor(bytes);
  return fits(taken(), capacity(), bytes);
}

bool BlockMemoryBudget::tryTakeMakingRoom(uint64_t bytes) {
  if (tryTake(bytes)) return true;
  makeRoomFor(bytes);
  return tryTake(bytes);
}

BlockMemoryReservation& BlockMemoryReservation::operator=(BlockMemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

bool BlockMemoryReservation::grow(BlockMemoryBudget& budget, uint64_t bytes) {
  if (budget_ != nullptr && budget_ != &budget) return false;  // one budget per reservation
  if (!budget.tryTakeMakingRoom(bytes)) return false;
  budget_ = &budget;
  bytes_ += bytes;
  return true;
}

void BlockMemoryReservation::release() {
  if (budget_ != nullptr) budget_->giveBack(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace ot
