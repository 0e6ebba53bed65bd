#include "runtime/net/event_queue.h"

#include <cstdio>

#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/net/socket_poll.h"

namespace ot {

EventQueue::~EventQueue() { closeEventQueue(*this); }

std::string EventQueue::describe() const {
  char text[48];
  snprintf(text, sizeof text, "<EventQueue>(0, %d, %d)", wakeHandle_, open_ ? 1 : 0);
  return text;
}

EventQueueRef makeEventQueue() {
  // An eventfd in place of a loopback datagram socket: a wake adds to a
  // kernel counter and one read empties it, no other user of the machine can
  // send to it, and it needs no port.
  const int handle = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (handle < 0) return nullptr;
  auto queue = std::make_shared<EventQueue>();
  queue->wakeHandle_ = handle;
  queue->pollList_.push_back(pollfd{handle, POLLIN, 0});
  queue->open_ = true;
  return queue;
}

bool watchSocket(EventQueue& queue, int handle) {
  if (!queue.open_ || handle < 0) return false;
  queue.pollList_.push_back(pollfd{handle, POLLIN, 0});
  return true;
}

bool waitEvents(EventQueue& queue, int32_t timeoutMs) {
  queue.lastWaitPolled_ = false;
  if (!queue.open_) return false;
  // Asleep before the poll: a waker that comes after this writes to the
  // handle, which the poll sees; one that came before left kWoken, and the
  // wait is over already.
  uint32_t state = EventQueue::kAwake;
  if (!queue.wakeState_.compare_exchange_strong(state, EventQueue::kAsleep,
                                                std::memory_order_acq_rel)) {
    queue.wakeState_.store(EventQueue::kAwake, std::memory_order_release);
    return true;
  }
  for (pollfd& entry : queue.pollList_) entry.revents = 0;
  // A watched handle that is no longer a valid descriptor comes back as
  // POLLNVAL and counts as ready, so its owner finds it closed at once.
  const int ready = pollRetrying(queue.pollList_.data(), queue.pollList_.size(), timeoutMs);
  queue.lastWaitPolled_ = ready >= 0;
  // A waker that found the owner asleep may write to the handle after the
  // poll ended for something else; that wake is read by a later wait, which
  // then returns once for nothing, as any wait may.
  const bool woken = queue.wakeState_.exchange(EventQueue::kAwake, std::memory_order_acq_rel) ==
                     EventQueue::kWoken;
  if (ready > 0 && queue.pollList_[0].revents != 0) {
    uint64_t wakes;
    [[maybe_unused]] const ssize_t drained = read(queue.wakeHandle_, &wakes, sizeof wakes);
  }
  return ready > 0 || woken;
}

bool handleMayBeReady(const EventQueue& queue, int handle) {
  if (!queue.lastWaitPolled_) return true;
  for (const pollfd& entry : queue.pollList_) {
    if (entry.fd == handle) return entry.revents != 0;
  }
  return true;  // not watched: the wait could not tell
}

void wakeEventQueue(EventQueue& queue) {
  if (!queue.open_) return;
  // An owner that is awake finds kWoken at its next wait.
  if (queue.wakeState_.exchange(EventQueue::kWoken, std::memory_order_acq_rel) !=
      EventQueue::kAsleep) {
    return;
  }
  const uint64_t one = 1;
  // Fails only when the counter is full, and then a wake is already waiting.
  [[maybe_unused]] const ssize_t sent = write(queue.wakeHandle_, &one, sizeof one);
}

void closeEventQueue(EventQueue& queue) {
  if (!queue.open_) return;
  queue.open_ = false;
  close(queue.wakeHandle_);
}

}  // namespace ot
