#include "daemon/state/daemon_memory_bound.h"

#include <algorithm>

#include "daemon/blocks/spare_frame_buffers.h"
#include "runtime/base/large_buffer.h"
#include "runtime/frame/frame.h"

namespace ot {

namespace {

// How far ahead of the bytes that came a frame's read writes its buffer
// (frame.h: receiveFrame).
constexpr uint64_t kFrameReadAheadBytes = uint64_t{1} << 20;

}  // namespace

uint64_t frameBufferBytes(uint64_t frameBytes) {
  return largeBufferFootprint(static_cast<size_t>(frameBytes + kFrameReadAheadBytes));
}

DaemonMemoryBound daemonMemoryBound(const DaemonMemorySettings& settings) {
  DaemonMemoryBound bound;
  bound.resultBodies = settings.resultBoundBytes;
  bound.cache = settings.cacheBytes;
  bound.blockCopies = settings.blockMemoryBytes;
  for (uint64_t frame : settings.openLinkFrameBytes) bound.linkBuffers += 2 * frameBufferBytes(frame);
  const uint64_t spare = frameBufferBytes(settings.endedLinkFrameBytes);
  if (settings.endedLinkFrameBytes > 0 && spare <= kKeptFrameBufferBytes) {
    bound.spareBuffers = SpareFrameBuffers::kKept * spare;
  }
  return bound;
}

}  // namespace ot
