#include "daemon/state/daemon_state.h"

#include <mutex>

namespace ot {

DaemonState& daemonState() {
  // Never freed: detached connection threads may use it until the process ends.
  static DaemonState* const state = new DaemonState;
  return *state;
}

DaemonState& initDaemonState(TlsServerContext* serverContext) {
  DaemonState& state = daemonState();
  state.serverContext.store(serverContext);
  return state;
}

uint64_t takeConnectionNumber(DaemonState& state) {
  std::lock_guard<Mutex> hold(state.sessionsLock);
  return ++state.connectionCounter;
}

}  // namespace ot
