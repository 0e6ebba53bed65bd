// DaemonMemoryBound: what otd may hold over what it holds with no link,
// term by term, as its settings and the frames its links read make it.
// Each term is a bound the daemon keeps on its own:
//   result bodies  every session's queued and sending bodies together
//                  (SessionQueueLimits::daemonMaxBytes; a body being sent
//                  counts until its last byte went);
//   cache          the slice cache's capacity (-cache);
//   block copies   the block-memory budget, over the blocks' copies and the
//                  pool kept of them (BlockMemoryBudget);
//   link buffers   two frame buffers per open control link (the one it
//                  reads into and the one its slice store copies from),
//                  each as large as that link's largest frame made it;
//   spare buffers  SpareFrameBuffers::kKept buffers, each as large as the
//                  largest frame any link read made it;
//   kept bodies    the sent result bodies each open session keeps for reuse
//                  (keepSpentBody: kSpentBodiesKept, kSpentBodyBytesMax a
//                  session, kSpentBodyBytesDaemonMax in all).
// A frame buffer that grew past kKeptFrameBufferBytes counts in neither the
// link buffers nor the spares: its link lets it go after its frame, and no
// spare keeps it.
// Not stated here: TLS sessions, threads and the allocator's slack, which
// a caller adds as its overhead. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace ot {

struct DaemonMemorySettings {
  uint64_t resultBoundBytes = 0;  // SessionQueueLimits::daemonMaxBytes
  uint64_t cacheBytes = 0;        // the slice cache's capacity
  uint64_t blockMemoryBytes = 0;  // the block-memory budget
  std::vector<uint64_t> openLinkPayloadBytes;  // each open control link's largest frame payload
  std::vector<uint64_t> payloadSizes;          // the frame payloads links read (each size once will do)
  std::vector<uint64_t> sessionBodyBytes;      // each open session's largest result body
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

// The memory a frame buffer keeps between frames once a payload of
// `payloadBytes` was read into it: what the read wrote, in the pages a
// large buffer takes; none when it grew past kKeptFrameBufferBytes.
uint64_t keptFrameBufferBytes(uint64_t payloadBytes);

DaemonMemoryBound daemonMemoryBound(const DaemonMemorySettings& settings);

}  // namespace ot
