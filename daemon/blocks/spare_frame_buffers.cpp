#include "daemon/blocks/spare_frame_buffers.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "runtime/frame/frame.h"

namespace ot {

SpareFrameBuffers::SpareFrameBuffers(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

ByteBuffer SpareFrameBuffers::take(size_t moreThan) {
  releaseIdle();
  std::lock_guard<Mutex> hold(lock_);
  auto largest = std::max_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
    return a.buffer.capacity() < b.buffer.capacity();
  });
  if (largest == spares_.end() || largest->buffer.capacity() <= moreThan) return {};
  ByteBuffer buffer = std::move(largest->buffer);
  spares_.erase(largest);
  return buffer;
}

void SpareFrameBuffers::give(ByteBuffer buffer) {
  releaseIdle();
  if (buffer.capacity() == 0 || buffer.capacity() > kKeptFrameBufferBytes) return;
  buffer.clear();
  std::lock_guard<Mutex> hold(lock_);
  if (spares_.size() < kKept) {
    spares_.push_back({std::move(buffer), clock_()});
    return;
  }
  auto smallest = std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
    return a.buffer.capacity() < b.buffer.capacity();
  });
  if (smallest->buffer.capacity() >= buffer.capacity()) return;
  std::swap(smallest->buffer, buffer);
  smallest->since = clock_();
}  // the buffer not kept is freed here, after the lock

void SpareFrameBuffers::releaseIdle() {
  std::vector<Spare> idle;
  const int64_t now = clock_();
  {
    std::lock_guard<Mutex> hold(lock_);
    auto stale = std::stable_partition(spares_.begin(), spares_.end(), [now](const Spare& spare) {
      return now - spare.since < kIdleMicros;
    });
    std::move(stale, spares_.end(), std::back_inserter(idle));
    spares_.erase(stale, spares_.end());
  }
}  // freed here, after the lock

size_t SpareFrameBuffers::keptCount() const {
  std::lock_guard<Mutex> hold(lock_);
  return spares_.size();
}

size_t SpareFrameBuffers::keptBytes() const {
  std::lock_guard<Mutex> hold(lock_);
  size_t bytes = 0;
  for (const Spare& spare : spares_) bytes += spare.buffer.capacity();
  return bytes;
}

}  // namespace ot
