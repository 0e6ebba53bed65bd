#include "runtime/net/socket_poll.h"

#include <cerrno>

#include "runtime/base/clock.h"

namespace ot {

int pollRetrying(pollfd* entries, nfds_t count, int32_t timeoutMs) {
  // Only a wait with a limit needs the clock.
  const int64_t deadline = timeoutMs > 0 ? monotonicMicros() + int64_t{timeoutMs} * 1000 : 0;
  int waitMs = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    const int ready = poll(entries, count, waitMs);
    if (ready >= 0 || errno != EINTR) return ready;
    if (timeoutMs < 0) continue;
    // Round the rest up so a wait never ends before its time-out has passed.
    const int64_t leftMicros = deadline - monotonicMicros();
    waitMs = leftMicros <= 0 ? 0 : static_cast<int>((leftMicros + 999) / 1000);
  }
}

}  // namespace ot
