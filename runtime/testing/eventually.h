// Test helper: waits, polling every 200 µs, until a condition holds; false
// after 10 s, which is a fault and never a timing a test relies on. Any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/base/clock.h"

namespace ot::testing {

inline bool eventually(const std::function<bool()>& condition) {
  const int64_t deadline = monotonicMicros() + 10 * 1000 * 1000;
  while (!condition()) {
    if (monotonicMicros() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace ot::testing
