// One poll(2) over a set of descriptors that keeps to its time-out when a
// signal interrupts it. Shared by the socket waits and the event queue;
// callable from any thread (it touches only the caller's pollfd array).
#pragma once

#include <cstdint>

#include <poll.h>

namespace ot {

// Polls with a time-out in milliseconds (negative: no limit). An EINTR is
// retried with the time that is left. Returns what poll returns: the number
// of entries with result flags, 0 on time-out, -1 on another error.
int pollRetrying(pollfd* entries, nfds_t count, int32_t timeoutMs);

}  // namespace ot
