#include "daemon/sessions/daemon_memory_bound.h"

#include <algorithm>

#include "daemon/blocks/spare_frame_buffers.h"
#include "daemon/sessions/remote_session.h"
#include "runtime/base/large_buffer.h"
#include "runtime/frame/frame.h"

namespace ot {

uint64_t keptFrameBufferBytes(uint64_t payloadBytes) {
  if (frameBufferCapacity(payloadBytes) > kKeptFrameBufferBytes) return 0;
  return largeBufferFootprint(static_cast<size_t>(frameBufferWritten(payloadBytes)));
}

DaemonMemoryBound daemonMemoryBound(const DaemonMemorySettings& settings) {
  DaemonMemoryBound bound;
  bound.resultBodies = settings.resultBoundBytes;
  bound.cache = settings.cacheBytes;
  bound.blockCopies = settings.blockMemoryBytes;
  for (uint64_t payload : settings.openLinkPayloadBytes) bound.linkBuffers += 2 * keptFrameBufferBytes(payload);
  uint64_t spare = 0;
  for (uint64_t payload : settings.payloadSizes) spare = std::max(spare, keptFrameBufferBytes(payload));
  bound.spareBuffers = SpareFrameBuffers::kKept * spare;
  for (uint64_t body : settings.sessionBodyBytes) {
    bound.keptBodies += std::min<uint64_t>(kSpentBodiesKept * body, kSpentBodyBytesMax);
  }
  bound.keptBodies = std::min(bound.keptBodies, kSpentBodyBytesDaemonMax);
  return bound;
}

}  // namespace ot
