// Accepting for the monitor's serial accept loops (page, feed, trace): an
// accept that fails, rather than times out, pauses briefly before it
// answers, so a loop around it cannot spin on a listener that stays
// readable or closed. Called by each listener's own thread.
#pragma once

#include <cstdint>

#include "runtime/net/socket.h"

namespace ot {

// How long a failed accept pauses.
inline constexpr int32_t kFailedAcceptPauseMs = 50;

// The next connection within the time-out (negative: no limit), or none: at
// once when the time-out passed, after kFailedAcceptPauseMs when the
// listener is closed or the accept itself failed.
SocketRef acceptPaced(Socket& listener, int32_t timeoutMs);

}  // namespace ot
