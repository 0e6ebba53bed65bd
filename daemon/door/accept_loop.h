// otd's accept loop: each accepted connection gets TCP_NODELAY, a place
// in the pre-authentication gate (pre_auth_gate.h), which the loop owns,
// and a detached thread of its own that waits there for its slot, runs
// serveConnection, then closes the stream and marks its record done. The
// loop keeps a record of every connection and drops the done ones at the
// next accept. One thread (the main thread)
// drives an AcceptLoop; a connection's thread shares only its record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/door/pre_auth_gate.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/gpu_workers.h"
#include "runtime/net/socket.h"
#include "runtime/tls/tls_stream.h"

namespace ot {

// One accepted connection, held by the loop's list and by its thread until
// both are done with it.
struct DaemonConnection {
  std::shared_ptr<TlsStream> stream;       // no TLS session until serveConnection's
  std::shared_ptr<const GpuWorkers> gpus;  // the daemon's one list
  std::string name;                        // the first GPU worker's name
  std::atomic<int32_t> done{0};            // 1 once the thread has closed the stream
};

class AcceptLoop {
 public:
  AcceptLoop(DaemonState& state, std::shared_ptr<const GpuWorkers> gpus, std::string name,
             PreAuthLimits doorLimits = {})
      : state_(state), gpus_(std::move(gpus)), name_(std::move(name)), preAuth_(doorLimits) {}

  // Waits up to the time-out (negative: no limit) for a place at the door
  // (PreAuthGate::awaitRoom), then for one connection, and hands it to a
  // thread of its own; false when none came. A connection
  // whose thread does not start is closed at once.
  bool acceptOne(Socket& listener, int32_t timeoutMs);

  // Accepts for as long as the listener is open (the daemon's always is),
  // and frees the block-copy pool's long idle arrays once a second.
  void run(Socket& listener);

  // The records kept: connections accepted and not yet seen done.
  size_t listed() const { return connections_.size(); }
  // True when every listed connection's thread has finished.
  bool allDone() const;
  // The connections on their way to authenticating.
  const PreAuthGate& preAuthGate() const { return preAuth_; }

 private:
  DaemonState& state_;
  const std::shared_ptr<const GpuWorkers> gpus_;
  const std::string name_;
  // Connections' threads hold slots of it: it outlives them (the loop's
  // owner waits for every connection to end before it lets the loop go).
  PreAuthGate preAuth_;
  std::vector<std::shared_ptr<DaemonConnection>> connections_;
};

}  // namespace ot
