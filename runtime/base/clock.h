// The monotonic microsecond clock that every time-out and report measures
// with. Callable from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace ot {

// Microseconds since an arbitrary fixed point (CLOCK_MONOTONIC).
inline int64_t monotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// The monotonic time timeoutMs from now (a negative time-out counts as 0).
inline int64_t deadlineAfterMs(int32_t timeoutMs) {
  return monotonicMicros() + int64_t{std::max(timeoutMs, 0)} * 1000;
}

// Milliseconds left until a deadline in monotonic microseconds, rounded up
// (a wait of that many never ends before it) and at least 0.
inline int32_t millisecondsBefore(int64_t deadlineMicros) {
  const int64_t left = deadlineMicros - monotonicMicros();
  if (left <= 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>((left + 999) / 1000, INT32_MAX));
}

}  // namespace ot
