/*
 * Keeps one client's pending buffers and writes them without blocking. push keeps at most the
 * buffer already begun and puts the newest after it. writeSome hands bytes to the socket until it
 * stops taking them, and reports each buffer taken whole. takingSinceMicros_ marks when the
 * current buffer's turn began, so the feed can tell a stalled client.
 */
#include "monitor/websocket/send_queue.h"

#include <algorithm>

#include "monitor/net/socket_stream.h"
#include "runtime/base/clock.h"

namespace ot {

void SendQueue::push(SharedBytes bytes, int64_t queuedMicros, int64_t nowMicros) {
  // Only an empty queue starts the clock. A replaced buffer inherits the time the socket has
  // already had.
  if (queued_.empty()) takingSinceMicros_ = nowMicros;
  // What the socket has not begun to take gives way; the time it has had
  // to take bytes does not start again.
  queued_.erase(queued_.begin() + std::min<ptrdiff_t>(std::ssize(queued_), takenOfFirst_ > 0 ? 1 : 0),
                queued_.end());
  queued_.push_back({std::move(bytes), queuedMicros});
}

SendProgress SendQueue::writeSome(Socket& socket, const std::function<void(int64_t queuedMicros)>& taken) {
  while (!queued_.empty()) {
    const std::vector<uint8_t>& bytes = *queued_.front().bytes;
    const size_t rest = bytes.size() - takenOfFirst_;
    const int64_t took = socketSendSome(socket, bytes.data() + takenOfFirst_,
                                        static_cast<uint32_t>(std::min<size_t>(rest, UINT32_MAX)));
    if (took < 0) return SendProgress::kFailed;
    takenOfFirst_ += static_cast<size_t>(took);
    if (takenOfFirst_ < bytes.size()) return SendProgress::kBytesLeft;
    const int64_t queuedMicros = queued_.front().queuedMicros;
    queued_.pop_front();
    takenOfFirst_ = 0;
    // The next buffer's turn begins only now, when the one before it is taken whole.
    takingSinceMicros_ = monotonicMicros();
    taken(queuedMicros);
  }
  return SendProgress::kAllTaken;
}

void SendQueue::clear() {
  queued_.clear();
  takenOfFirst_ = 0;
}

}  // namespace ot
