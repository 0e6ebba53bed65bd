#include "monitor/net/slot_count.h"

namespace ot {

bool SlotCount::enter(int32_t max, std::stop_token stop) {
  std::unique_lock<std::mutex> hold(lock_);
  ++waiting_;
  const bool room = changed_.wait(hold, stop, [&] { return taken_ < max; });
  --waiting_;
  if (!room) return false;
  ++taken_;
  return true;
}

bool SlotCount::tryEnter(int32_t max) {
  std::lock_guard<std::mutex> hold(lock_);
  if (taken_ >= max) return false;
  ++taken_;
  return true;
}

// The notice goes out under the lock: a waiter that sees the count reach
// zero may destroy the count as soon as it has the lock back, so nothing of
// it may be touched once the lock is let go.
void SlotCount::leave(int32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  taken_ -= count;
  changed_.notify_all();
}

void SlotCount::waitAllLeft() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return taken_ == 0; });
}

int32_t SlotCount::taken() const {
  std::lock_guard<std::mutex> hold(lock_);
  return taken_;
}

int32_t SlotCount::waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return waiting_;
}

}  // namespace ot
