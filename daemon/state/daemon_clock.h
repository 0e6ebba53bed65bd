// The clocks the daemon reads, behind one seam so that a test can put its own
// in place: the monotonic microsecond counter with its sleep (waits for the
// GPUs) and the local time of day (the nimby window). Set before the
// daemon's threads start, then only read, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/base/clock.h"
#include "runtime/base/local_time.h"
#include "runtime/base/thread.h"

namespace ot {

struct DaemonClock {
  std::function<int64_t()> monotonicMicros = ot::monotonicMicros;
  std::function<void(int64_t milliseconds)> sleepMilliseconds = ot::sleepMilliseconds;
  std::function<std::optional<LocalTime>()> localTimeNow = ot::localTimeNow;
};

}  // namespace ot
