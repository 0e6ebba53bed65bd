#include "runtime/frame/frame_floor.h"

#include <algorithm>

#include "runtime/base/clock.h"

namespace ot {

uint64_t FrameFloor::windowBytes() const {
  const uint64_t window = static_cast<uint64_t>(std::max(windowMs, 1));
  return std::max<uint64_t>(bytesPerSecond / 1000 * window + bytesPerSecond % 1000 * window / 1000, 1);
}

FramePace::FramePace(const FrameFloor& floor, int64_t firstWindowEndMicros)
    : windowBytes_(floor.windowBytes()),
      windowMicros_(int64_t{std::max(floor.windowMs, 1)} * 1000),
      windowEndMicros_(firstWindowEndMicros),
      owed_(windowBytes_) {}

FramePace::FramePace(const FrameFloor& floor)
    : FramePace(floor, monotonicMicros() + int64_t{std::max(floor.windowMs, 1)} * 1000) {}

bool FramePace::read(TlsStream& stream, uint8_t* bytes, uint32_t count) {
  while (count > 0) {
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(count, owed_));
    if (!streamReadExactBefore(stream, bytes, piece, windowEndMicros_)) {
      behind_ = streamIsOpen(stream);
      return false;
    }
    bytes += piece;
    count -= piece;
    owed_ -= piece;
    if (owed_ == 0) {
      windowEndMicros_ = monotonicMicros() + windowMicros_;
      owed_ = windowBytes_;
    }
  }
  return true;
}

}  // namespace ot
