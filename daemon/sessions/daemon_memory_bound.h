// DaemonMemoryBound: what otd may hold over what it holds with no link,
// term by term, as its settings and the frames its links read make it.
// Each term is a bound the daemon keeps on its own:
//   result bodies  every session's queued and sending bodies together
//                  (SessionQueueLimits::daemonMaxBytes; a body being sent
//                  counts until its last byte went);
//   cache          the slice cache's capacity (-cache);
//   block copies   the block-memory budget, over the blocks' copies, the
//                  pool kept of them and the long descriptions in flight
//                  (BlockMemoryBudget);
//   link buffers   a link that runs a block: two frame buffers (the one it
//                  reads into and the one its slice store copies from) of
//                  up to kKeptFrameBufferBytes each; a link that runs none:
//                  one of up to kIdleFrameBufferBytes while the idle links'
//                  buffers larger than kIdleFrameBufferSmallBytes are within
//                  the daemon-wide bound (kIdleFrameBuffersDaemonMax), else
//                  of up to kIdleFrameBufferSmallBytes;
//   spare buffers  SpareFrameBuffers::kKept buffers of up to
//                  kKeptFrameBufferBytes each;
//   kept bodies    the sent result bodies each open session keeps for reuse
//                  (keepSpentBody: kSpentBodiesKept, kSpentBodyBytesMax a
//                  session, kSpentBodyBytesDaemonMax in all).
// Frame buffers pass from link to link (a new link starts with a spare; a
// link that runs a block swaps its buffer for a larger spare), so no kept
// buffer is larger than the largest frame any link read that a buffer
// keeps (frameBufferCapacity; one past kKeptFrameBufferBytes is let go).
// Not stated here: TLS sessions, threads, a frame in the middle of being
// read and the allocator's slack, which a caller adds as its overhead.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "daemon/state/daemon_state.h"

namespace ot {

struct DaemonMemorySettings {
  uint64_t resultBoundBytes = 0;  // SessionQueueLimits::daemonMaxBytes
  uint64_t cacheBytes = 0;        // the slice cache's capacity
  uint64_t blockMemoryBytes = 0;  // the block-memory budget
  uint64_t idleFrameBuffersBytes = kIdleFrameBuffersDaemonMax;
  uint64_t linksRunningBlocks = 0;  // open control links that run a block
  uint64_t idleLinks = 0;           // open control links that run none
  std::vector<uint64_t> payloadSizes;      // the frame payloads links read into frame buffers
  std::vector<uint64_t> sessionBodyBytes;  // each open session's largest result body
};

struct DaemonMemoryBound {
  uint64_t resultBodies = 0;
  uint64_t cache = 0;
  uint64_t blockCopies = 0;
  uint64_t linkBuffers = 0;
  uint64_t spareBuffers = 0;
  uint64_t keptBodies = 0;

  uint64_t total() const {
    return resultBodies + cache + blockCopies + linkBuffers + spareBuffers + keptBodies;
  }
};

// The memory of the largest frame buffer the daemon keeps once its links
// read payloads of these sizes: the largest capacity a fresh buffer is left
// with that is not let go, in the pages a large buffer takes.
uint64_t largestKeptFrameBuffer(const std::vector<uint64_t>& payloadSizes);

DaemonMemoryBound daemonMemoryBound(const DaemonMemorySettings& settings);

}  // namespace ot
