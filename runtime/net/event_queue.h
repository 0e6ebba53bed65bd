// EventQueue: lets one thread sleep until any of a set of socket handles has
// something to read, or until another thread wakes it. The daemon's
// connection loop owns a queue per authenticated control link; its
// tile-watch thread wakes it when a tile finishes.
//
// wakeEventQueue may be called from any thread at any time; it touches only
// the wake state and the wake handle, an eventfd (a counter in the kernel, so
// no lock and no port). It writes to the handle only while the owner sleeps
// in waitEvents (or is about to): a wake that finds the owner awake is left
// in the wake state, and the owner's next wait returns at once for it.
// watchSocket, waitEvents and closeEventQueue belong to the owner thread; the
// watch list has no lock. The owner closes the queue only after every thread
// that can wake it has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

namespace ot {

class EventQueue {
 public:
  EventQueue() = default;
  // Closes a wake handle that closeEventQueue did not.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  int wakeHandle() const { return wakeHandle_; }  // -1 before it is made
  bool isOpen() const { return open_; }
  std::string describe() const;  // "<EventQueue>(0, wake handle, open)"

 private:
  friend std::shared_ptr<EventQueue> makeEventQueue();
  friend bool watchSocket(EventQueue& queue, int handle);
  friend bool waitEvents(EventQueue& queue, int32_t timeoutMs);
  friend void wakeEventQueue(EventQueue& queue);
  friend void closeEventQueue(EventQueue& queue);
  friend bool handleMayBeReady(const EventQueue& queue, int handle);

  // Where the owner is, as the wakers see it: awake, asleep in (or on its
  // way into) the poll, or awake with a wake waiting for its next wait.
  enum WakeState : uint32_t { kAwake, kAsleep, kWoken };

  int wakeHandle_ = -1;
  std::atomic<uint32_t> wakeState_{kAwake};
  // What waitEvents polls, kept between waits: the wake handle first, then
  // the watched handles in the order added.
  std::vector<pollfd> pollList_;
  bool lastWaitPolled_ = false;  // the last wait's revents in pollList_ are its own
  bool open_ = false;
};

using EventQueueRef = std::shared_ptr<EventQueue>;

// An open queue with nothing watched, or none when the wake handle cannot be
// made.
EventQueueRef makeEventQueue();

// Adds a handle to the watch list (nothing ever removes one); false, adding
// nothing, when the queue is closed or the handle is negative.
bool watchSocket(EventQueue& queue, int handle);

// Waits up to the time-out (negative: no limit) for a wake or a watched handle
// to turn readable, hung up, in error or invalid, and consumes every wake
// that has arrived, so several wakes count as one. True when something was
// ready (at once, polling nothing, when a wake came since the last wait);
// false on time-out, on a poll error and at once for a closed queue. The
// caller then asks its sources which one it was.
bool waitEvents(EventQueue& queue, int32_t timeoutMs);

// After a wait, for a watched handle: false only when the wait polled and
// saw the handle quiet (nothing to read, no hang-up, no error); true when it
// saw it ready and when it polled nothing (a kept wake ended it at once, or
// the poll failed), which says nothing of the handle. Owner thread only.
bool handleMayBeReady(const EventQueue& queue, int handle);

// Makes a current or the next waitEvents return; never blocks; nothing on a
// closed queue. Writes to the wake handle only when the owner sleeps.
void wakeEventQueue(EventQueue& queue);

// Closes the wake handle of an open queue and marks it closed; later calls
// are no-ops (waits false at once, wakes do nothing).
void closeEventQueue(EventQueue& queue);

}  // namespace ot
