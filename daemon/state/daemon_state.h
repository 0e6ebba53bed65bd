// DaemonState: the daemon's one process-wide state (the TLS server context,
// GPU ownership, connection numbers, the open program sessions, the
// kernel-source store, the connections not yet authenticated) with what
// start-up fixes before the first connection (nimby window, time-outs,
// clock, session queue bounds). Every connection thread uses it.
// sessionsLock guards gpuOwner, connectionCounter and sessions; gpuLock is
// held by the thread of the connection that owns the GPUs (gpu_ownership.h).
// Order: gpuLock may be held while sessionsLock is taken, never the reverse;
// a session's own lock and sessionsLock are never held together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/blocks/block_copy_pool.h"
#include "daemon/blocks/block_memory_budget.h"
#include "daemon/blocks/spare_frame_buffers.h"
#include "daemon/state/daemon_clock.h"
#include "daemon/state/daemon_timeouts.h"
#include "daemon/state/nimby_window.h"
#include "daemon/state/session_queue_limits.h"
#include "daemon/stores/kernel_source_store.h"
#include "runtime/base/thread.h"
#include "runtime/tls/tls_binding.h"

namespace ot {

class ParRemoteSession;

// The frame buffers a control link keeps while it runs no block: at most
// kIdleFrameBufferBytes of memory each (the rest goes to the spare frame
// buffers), and more than kIdleFrameBufferSmallBytes only while the buffers
// so kept, all links together, are within kIdleFrameBuffersDaemonMax:
// 1,000 idle links keep at most 64 MiB + 1,000 x 64 KiB, about 127 MiB, of
// frame buffers.
inline constexpr size_t kIdleFrameBufferBytes = size_t{1} << 20;
inline constexpr size_t kIdleFrameBufferSmallBytes = size_t{64} << 10;
inline constexpr uint64_t kIdleFrameBuffersDaemonMax = uint64_t{64} << 20;

struct DaemonState {
  DaemonState() = default;
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  // Every connection's TLS accept uses it; none until start-up stores one.
  std::atomic<TlsServerContext*> serverContext{nullptr};
  // Held by the owning connection's thread while it owns the GPUs; only
  // ever taken with a try-lock.
  Mutex gpuLock;
  Mutex sessionsLock;
  uint64_t gpuOwner = 0;           // connection number of the owner; 0: none
  uint64_t connectionCounter = 0;  // the last connection number handed out
  std::vector<std::shared_ptr<ParRemoteSession>> sessions;  // open, oldest first
  // Sessions whose control link has ended, while their results link may
  // still send what they queued: their bytes count till then, so the
  // daemon-wide result bound searches them too. Pruned as they go.
  std::vector<std::weak_ptr<ParRemoteSession>> closedSessions;
  // Bytes that every session queues together (remote_session.h).
  std::atomic<uint64_t> queuedResultBytes{0};
  // Capacity of the sent result bodies that sessions keep for reuse, all
  // sessions together (remote_session.h: keepSpentBody).
  std::atomic<uint64_t> spentBodyBytes{0};
  // Made with the state; takes its own lock (sourceStoreLock).
  KernelSourceStore sourceStore;
  // Memory committed to blocks' copies, daemon-wide (an atomic count).
  BlockMemoryBudget blockMemory;
  // The large arrays of blocks' copies, kept across blocks; counted in
  // blockMemory while idle and while lent to a block. Takes its own lock
  // (poolLock).
  BlockCopyPool blockCopies{blockMemory};
  // The frame buffers of links that ended, for the next links (its own lock).
  SpareFrameBuffers spareFrameBuffers;
  // What idle links keep of their frame buffers past a small one each
  // (an atomic count; tests set a smaller one).
  BlockMemoryBudget idleFrameBuffers{kIdleFrameBuffersDaemonMax};

  // Written before the daemon's threads start, then only read.
  NimbyWindow nimby;
  DaemonTimeouts timeouts;
  DaemonClock clock;
  SessionQueueLimits sessionQueueLimits;
};

// The process's one state, made on the first call (with no server context)
// and never freed.
DaemonState& daemonState();

// Stores the server context in the process's state, making the state first
// when it does not exist yet; a later call only replaces the context.
DaemonState& initDaemonState(TlsServerContext* serverContext);

// The next connection number (1, 2, 3, ...; never reused), for a connection
// that passed its TLS handshake. Takes sessionsLock.
uint64_t takeConnectionNumber(DaemonState& state);

}  // namespace ot
