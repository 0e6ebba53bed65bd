#include "runtime/base/parking_spot.h"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ot {

namespace {

constexpr uint32_t kAnnounced = 1;

long futex(std::atomic<uint32_t>& word, int operation, uint32_t value) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), operation, value, nullptr, nullptr,
                 0);
}

}  // namespace

uint32_t ParkingSpot::announce() { return word_.fetch_or(kAnnounced, std::memory_order_seq_cst) | kAnnounced; }

void ParkingSpot::park(uint32_t ticket) {
  // The kernel sleeps only while the word still holds the ticket, so a wake
  // that changed it before the sleep began ends the sleep at once.
  while (word_.load(std::memory_order_seq_cst) == ticket) {
    futex(word_, FUTEX_WAIT_PRIVATE, ticket);
  }
}

void ParkingSpot::wake() {
  uint32_t word = word_.load(std::memory_order_seq_cst);
  do {
    if ((word & kAnnounced) == 0) return;  // nobody sleeps or is about to
  } while (!word_.compare_exchange_weak(word, (word & ~kAnnounced) + 2, std::memory_order_seq_cst));
  futex(word_, FUTEX_WAKE_PRIVATE, INT_MAX);
}

}  // namespace ot
