// The monotonic microsecond clock that every time-out and report measures
// with. Callable from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace ot {

// Microseconds since an arbitrary fixed point (CLOCK_MONOTONIC).
inline int64_t monotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

}  // namespace ot
