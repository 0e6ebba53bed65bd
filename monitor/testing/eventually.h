// Test helper: waits for a condition that another thread makes true, looking
// every 10 ms up to a limit generous enough for a loaded machine. One thread:
// the test's.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/base/clock.h"
#include "runtime/base/thread.h"

namespace ot::testing {

// True as soon as the condition holds; false when it still does not after
// limitMs.
inline bool eventually(const std::function<bool()>& condition, int32_t limitMs = 10000) {
  const int64_t end = monotonicMicros() + int64_t{limitMs} * 1000;
  for (;;) {
    if (condition()) return true;
    if (monotonicMicros() > end) return false;
    sleepMilliseconds(10);
  }
}

}  // namespace ot::testing
