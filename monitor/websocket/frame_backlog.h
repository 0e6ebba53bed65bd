// The frames a server has handed to the system on one connection that the
// client has not taken yet, for the feed's send bound: a client whose oldest
// untaken frame is older than the bound has stopped reading, however much
// the buffers between the two ends still hold. Taken means acknowledged by
// the client's side of the connection (the system's count of unacknowledged
// bytes). Used by the thread that sends on the connection.
#pragma once

#include <cstdint>
#include <deque>

namespace ot {

class FrameBacklog {
 public:
  // A frame of n bytes was handed to the system at this time.
  void sent(uint32_t n, int64_t atMicros);
  // Forgets the frames the client took, given the bytes the system holds
  // unacknowledged now; false when a frame not taken was sent longer than
  // limitMicros before now.
  bool keptUp(uint64_t unacknowledged, int64_t nowMicros, int64_t limitMicros);

 private:
  struct Frame {
    uint64_t end;  // the count of bytes sent up to the frame's end
    int64_t sentMicros;
  };
  uint64_t sentBytes_ = 0;
  std::deque<Frame> pending_;  // oldest first
};

}  // namespace ot
