#include "daemon/block_memory_budget.h"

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

bool BlockMemoryBudget::tryTake(uint64_t bytes) {
  uint64_t taken = taken_.load(std::memory_order_relaxed);
  do {
    const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    if (taken > capacity || bytes > capacity - taken) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_acq_rel));
  return true;
}

bool BlockMemoryBudget::tryTakeMakingRoom(uint64_t bytes) {
  if (tryTake(bytes)) return true;
  IdleBlockMemory* idle = idle_.load(std::memory_order_acquire);
  if (idle == nullptr) return false;
  const uint64_t taken = this->taken();
  const uint64_t capacity = this->capacity();
  const uint64_t room = taken < capacity ? capacity - taken : 0;
  idle->giveUp(bytes > room ? bytes - room : bytes);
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
