// Test fixture: the daemon's accept loop and connection handler in the
// test's own process, over loopback TLS with the test process's certificate
// (runtime/testing/loopback_tls.h), with a DaemonState of its own and GPU
// workers the test gives it (the fake GPU worker, as a rule). The test sets
// the state (time-outs, nimby window, bounds) before start(); the fixture
// accepts on its own thread, and when it goes it stops accepting and waits
// for every connection's thread to end (programs must have closed their
// links by then).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "daemon/door/accept_loop.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/gpu_workers.h"
#include "runtime/net/socket.h"

namespace ot::testing {

class InProcessDaemon {
 public:
  explicit InProcessDaemon(GpuWorkers gpus);
  ~InProcessDaemon();
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  DaemonState& state() { return state_; }
  // The pre-authentication gate's bounds, set before start(), and the gate
  // (after start()).
  void setPreAuthLimits(PreAuthLimits limits) { doorLimits_ = limits; }
  const PreAuthGate& preAuthGate() const { return loop_->preAuthGate(); }
  // Starts listening and accepting; false when the port or TLS could not
  // be had.
  bool start();
  uint16_t port() const { return port_; }

  // Waits up to the time-out for every accepted connection's thread to end.
  bool connectionsEnded(int32_t timeoutMs = 10000);

 private:
  DaemonState state_;
  PreAuthLimits doorLimits_;
  std::shared_ptr<const GpuWorkers> gpus_;
  SocketRef listener_;
  uint16_t port_ = 0;
  std::unique_ptr<AcceptLoop> loop_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

}  // namespace ot::testing
