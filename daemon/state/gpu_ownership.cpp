#include "daemon/state/gpu_ownership.h"

#include <mutex>

#include "daemon/state/daemon_state.h"

namespace ot {

bool gpusFreeFor(DaemonState& state, uint64_t connectionNumber) {
  std::lock_guard<Mutex> hold(state.sessionsLock);
  return state.gpuOwner == 0 || state.gpuOwner == connectionNumber;
}

bool acquireGpus(DaemonState& state, uint64_t connectionNumber, int32_t timeoutMs) {
  if (connectionNumber == 0) return false;  // else "owner 0" would read as already owned
  {
    std::lock_guard<Mutex> hold(state.sessionsLock);
    if (state.gpuOwner == connectionNumber) return true;
  }
  const int64_t deadline = state.clock.monotonicMicros() + int64_t{timeoutMs} * 1000;
  for (;;) {
    if (state.gpuLock.try_lock()) {
      std::lock_guard<Mutex> hold(state.sessionsLock);
      state.gpuOwner = connectionNumber;
      return true;
    }
    // A clock that has not moved since the deadline was taken must not earn
    // a zero time-out a second try.
    if (timeoutMs <= 0 || state.clock.monotonicMicros() > deadline) return false;
    state.clock.sleepMilliseconds(state.timeouts.gpuTryEveryMs);
  }
}

void releaseGpus(DaemonState& state, uint64_t connectionNumber) {
  if (connectionNumber == 0) return;  // owner 0 means no owner: there is no lock to give back
  bool owned = false;
  {
    std::lock_guard<Mutex> hold(state.sessionsLock);
    if (state.gpuOwner == connectionNumber) {
      state.gpuOwner = 0;
      owned = true;
    }
  }
  if (owned) state.gpuLock.unlock();
}

}  // namespace ot
