// An instant a few seconds ahead on the monotonic clock, for reads that must
// end by then whatever their peer does (request heads, draining). A value
// owned by one thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/base/clock.h"

namespace ot {

class Deadline {
 public:
  explicit Deadline(int32_t fromNowMs) : atMicros_(monotonicMicros() + int64_t{fromNowMs} * 1000) {}

  // Whole milliseconds left, rounded up, 0 once the instant has passed.
  int32_t remainingMs() const {
    const int64_t left = atMicros_ - monotonicMicros();
    return left <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>((left + 999) / 1000, INT32_MAX));
  }
  // The smaller of a wait and the time left.
  int32_t bound(int32_t waitMs) const { return std::min(waitMs < 0 ? INT32_MAX : waitMs, remainingMs()); }

 private:
  int64_t atMicros_;
};

}  // namespace ot
