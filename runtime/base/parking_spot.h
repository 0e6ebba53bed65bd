// ParkingSpot: where a thread sleeps until another wakes it. A wake costs
// the waker a system call only when a sleeper has announced itself; while
// the thread it would wake is awake, it is an atomic load.
//
// The sleeper announces itself before it tests what it waits for, and
// parks with the ticket announce gave only when that test still fails; a
// waker first changes what the sleeper tests, then wakes. A wake that comes
// between the announcement and the park makes the park return at once, so
// none is lost. What the sleeper tests is guarded by a lock of the caller's
// (announce under it, park after releasing it; change under it, wake after
// releasing it) or is itself atomic with sequentially consistent order.
// Waking after the lock is released spares the woken thread a wait for it.
// A sleeper may return, and free the spot, as soon as a wake has changed the
// word and before that wake has made its system call: after that change,
// wake() hands the kernel the word's address and reads or writes nothing of
// the spot again (a futex wake at an address reused since only wakes its
// sleepers early, which every futex sleeper allows for).
#pragma once

#include <atomic>
#include <cstdint>

namespace ot {

class ParkingSpot {
 public:
  ParkingSpot() = default;
  ParkingSpot(const ParkingSpot&) = delete;
  ParkingSpot& operator=(const ParkingSpot&) = delete;

  // The sleeper's side: announce, test, then park (or not).
  uint32_t announce();
  // Sleeps until a wake after the announcement that gave the ticket; at
  // once when one came already. May return early, as a condition wait may.
  void park(uint32_t ticket);

  // Wakes every thread that announced itself; nothing when none did.
  void wake();

  // Wakes that went to the kernel, over the spot's life (for tests); counted
  // in the word, so that a wake writes nothing once its sleeper may be gone.
  uint32_t kernelWakes() const { return word_.load(std::memory_order_relaxed) >> 1; }

 private:
  // Bit 0: a sleeper announced itself and no wake has come since; the bits
  // above count the wakes that found one.
  std::atomic<uint32_t> word_{0};
};

}  // namespace ot
