// GPU ownership: the daemon lends all its GPUs to one connection at a time.
// A connection takes them with acquireGpus and gives them back with
// releaseGpus, both on its own thread, which holds DaemonState::gpuLock for
// as long as it owns them; gpuOwner (under sessionsLock) names it. Any
// connection thread may ask gpusFreeFor. acquireGpus takes sessionsLock
// while it holds gpuLock; nothing takes gpuLock while holding sessionsLock.
// Connection numbers start at 1: 0 names no connection.
#pragma once

#include <cstdint>

namespace ot {

struct DaemonState;

// True when no connection owns the GPUs or the given one does.
bool gpusFreeFor(DaemonState& state, uint64_t connectionNumber);

// True when the connection owns the GPUs on return: at once when it already
// does; otherwise by a try-lock at once and then every
// timeouts.gpuTryEveryMs until the time-out has passed. A time-out of 0 (or
// less) is exactly one try. False for connection number 0. Logs nothing.
bool acquireGpus(DaemonState& state, uint64_t connectionNumber, int32_t timeoutMs);

// Gives the GPUs back when the connection owns them; otherwise nothing (the
// lock is not touched).
void releaseGpus(DaemonState& state, uint64_t connectionNumber);

}  // namespace ot
