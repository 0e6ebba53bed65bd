// The bytes queued for one feed client, written as its socket takes them,
// without waiting: the feed queues each snapshot with its ping for every
// client as one shared buffer, so a snapshot is held once however many
// clients have yet to take it, and only until the last of them has (or has
// been dropped). Each buffer keeps the time it was queued, by which the
// feed bounds how far a client may fall behind (broadcast.h). One thread,
// the feed's, drives a queue.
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
  void push(SharedBytes bytes, int64_t queuedMicros);

  // Hands the socket what it takes now, oldest buffer first, calling taken
  // with each buffer's queueing time once the socket took all of it.
  // kFailed when the send failed (the socket is then closed).
  SendProgress writeSome(Socket& socket, const std::function<void(int64_t queuedMicros)>& taken);

  bool empty() const { return queued_.empty(); }
  // When the oldest buffer not yet taken whole was queued; the queue is not empty.
  int64_t oldestQueuedMicros() const { return queued_.front().queuedMicros; }
  void clear();

 private:
  struct Queued {
    SharedBytes bytes;
    int64_t queuedMicros;
  };
  std::deque<Queued> queued_;
  size_t takenOfFirst_ = 0;  // bytes of the oldest buffer the socket already took
};

}  // namespace ot
