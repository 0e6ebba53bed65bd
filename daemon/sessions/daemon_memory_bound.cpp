#include "daemon/sessions/daemon_memory_bound.h"

#include <algorithm>

#include "daemon/blocks/spare_frame_buffers.h"
#include "daemon/sessions/remote_session.h"
#include "runtime/base/large_buffer.h"
#include "runtime/frame/frame.h"

namespace ot {

uint64_t largestKeptFrameBuffer(const std::vector<uint64_t>& payloadSizes) {
  uint64_t largest = 0;
  for (uint64_t payload : payloadSizes) {
    const uint64_t capacity = frameBufferCapacity(0, payload);
    if (capacity <= kKeptFrameBufferBytes) largest = std::max(largest, capacity);
  }
  return largeBufferFootprint(static_cast<size_t>(largest));
}

DaemonMemoryBound daemonMemoryBound(const DaemonMemorySettings& settings) {
  DaemonMemoryBound bound;
  bound.resultBodies = settings.resultBoundBytes;
  bound.cache = settings.cacheBytes;
  bound.blockCopies = settings.blockMemoryBytes;
  const uint64_t buffer = largestKeptFrameBuffer(settings.payloadSizes);
  const uint64_t idleBuffer = std::min<uint64_t>(buffer, kIdleFrameBufferBytes);
  const uint64_t idleSmallBuffer = std::min<uint64_t>(buffer, kIdleFrameBufferSmallBytes);
  const uint64_t idle = settings.idleLinks;
  bound.linkBuffers = settings.linksRunningBlocks * 2 * buffer +
                      std::min(idle * idleBuffer, settings.idleFrameBuffersBytes + idle * idleSmallBuffer);
  bound.spareBuffers = SpareFrameBuffers::kKept * buffer;
  for (uint64_t body : settings.sessionBodyBytes) {
    bound.keptBodies += std::min<uint64_t>(kSpentBodiesKept * body, kSpentBodyBytesMax);
  }
  bound.keptBodies = std::min(bound.keptBodies, kSpentBodyBytesDaemonMax);
  return bound;
}

}  // namespace ot
