// The bytes queued for one feed client, written as its socket takes them,
// without waiting: the feed queues each snapshot with its ping for every
// client as one shared buffer, so a snapshot is held once however many
// clients have yet to take it, and only until the last of them has (or has
// been dropped). A client slower than the feed is not sent every snapshot:
// a buffer it has not begun to take is replaced by the next one, so it
// holds at most two, the one it is taking and the latest, and gets the
// latest once it has taken the last. The queue keeps when the buffer being
// taken began to be written, by which the feed bounds how long a client
// may take over one (broadcast.h). One thread, the feed's, drives a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/net/socket.h"

namespace ot {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

enum class SendProgress { kFailed, kAllTaken, kBytesLeft };

class SendQueue {
 public:
  // Queues the buffer at nowMicros in the place of any the socket has not
  // begun to take.
  void push(SharedBytes bytes, int64_t queuedMicros, int64_t nowMicros);

  // Hands the socket what it takes now, oldest buffer first, calling taken
  // with each buffer's queueing time once the socket took all of it.
  // kFailed when the send failed (the socket is then closed).
  SendProgress writeSome(Socket& socket, const std::function<void(int64_t queuedMicros)>& taken);

  bool empty() const { return queued_.empty(); }
  // Since when the socket has had the oldest buffer not yet taken whole to
  // take: when it was queued, or when the one before it was taken whole,
  // whichever came later; the queue is not empty.
  int64_t takingSinceMicros() const { return takingSinceMicros_; }
  void clear();

 private:
  struct Queued {
    SharedBytes bytes;
    int64_t queuedMicros;
  };
  std::deque<Queued> queued_;
  size_t takenOfFirst_ = 0;  // bytes of the oldest buffer the socket already took
  int64_t takingSinceMicros_ = 0;
};

}  // namespace ot
