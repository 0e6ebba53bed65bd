#include "monitor/websocket/frame_backlog.h"

namespace ot {

void FrameBacklog::sent(uint32_t n, int64_t atMicros) {
  sentBytes_ += n;
  pending_.push_back({sentBytes_, atMicros});
}

bool FrameBacklog::keptUp(uint64_t unacknowledged, int64_t nowMicros, int64_t limitMicros) {
  // Bytes sent before the first frame (the handshake's reply) may still be
  // counted as unacknowledged: then less seems taken, never more.
  const uint64_t taken = unacknowledged >= sentBytes_ ? 0 : sentBytes_ - unacknowledged;
  while (!pending_.empty() && pending_.front().end <= taken) pending_.pop_front();
  return pending_.empty() || nowMicros - pending_.front().sentMicros <= limitMicros;
}

}  // namespace ot
