#include "monitor/net/slot_count.h"

namespace ot {

bool SlotCount::enter(int32_t max, std::stop_token stop) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait(hold, stop, [&] { return taken_ < max; })) return false;
  ++taken_;
  return true;
}

bool SlotCount::tryEnter(int32_t max) {
  std::lock_guard<std::mutex> hold(lock_);
  if (taken_ >= max) return false;
  ++taken_;
  return true;
}

void SlotCount::leave(int32_t count) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    taken_ -= count;
  }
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

}  // namespace ot
