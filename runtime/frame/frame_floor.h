// The floor rate of a frame that has begun: once its first byte is in, each
// window of windowMs must bring at least min(windowBytes(), what is left of
// the frame). The clock runs on progress alone: a window starts when the one
// before it brought its share, so a byte now and then never restarts it,
// and a peer that trickles a frame is ended within a window of slowing
// below the floor. A reader that must wait for a frame at all (DATA after
// NEED) gives the first window its own end. One reading thread.
#pragma once

#include <cstdint>

#include "runtime/tls/tls_stream.h"

namespace ot {

struct FrameFloor {
  uint64_t bytesPerSecond = uint64_t{1} << 20;
  int32_t windowMs = 10000;

  // What each window must bring (at least 1 byte).
  uint64_t windowBytes() const;
};

class FramePace {
 public:
  // The first window ends at firstWindowEndMicros (monotonic microseconds,
  // runtime/base/clock.h); each later one windowMs after the one before
  // brought its share.
  FramePace(const FrameFloor& floor, int64_t firstWindowEndMicros);
  // The first window starting now.
  explicit FramePace(const FrameFloor& floor);

  // Reads exactly count bytes of the frame, each window bringing its share;
  // false when a window ended short (the stream is left open, out of step:
  // the caller closes it; behind() tells) or the stream ended or failed.
  bool read(TlsStream& stream, uint8_t* bytes, uint32_t count);
  // A window ended before its share came.
  bool behind() const { return behind_; }

 private:
  uint64_t windowBytes_;
  int64_t windowMicros_;
  int64_t windowEndMicros_;
  uint64_t owed_;  // what the current window has still to bring
  bool behind_ = false;
};

}  // namespace ot
