// ParTileWatch: a control link's watch thread. It waits on the device for
// each tile the connection issued to a GPU worker, one after the other in
// the order queued, counts it and wakes the connection's event queue, so the
// connection thread can sleep on its socket and the queue at once. It never
// reads a result or touches the block: the connection thread still collects
// tiles with pollTile. The connection thread queues tiles, takes the count,
// waits for idle and stops the watch; the watch thread calls nothing but the
// worker's waitTile. watchLock guards the queue, the count and the flags;
// the event queue is woken while it is held; the device wait runs without it.
// The watch thread is woken (after the lock is let go) only when it sleeps,
// and the event queue sends its wake only when the connection sleeps on it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "par/worker.h"
#include "runtime/base/parking_spot.h"
#include "runtime/base/thread.h"
#include "runtime/net/event_queue.h"

namespace ot {

class ParTileWatch {
 public:
  explicit ParTileWatch(EventQueueRef eventQueue) : eventQueue(std::move(eventQueue)) {}
  ParTileWatch(const ParTileWatch&) = delete;
  ParTileWatch& operator=(const ParTileWatch&) = delete;

  // "<ParTileWatch>(finishedCount, waiting, stopping)".
  std::string describe() const;

 private:
  friend std::shared_ptr<ParTileWatch> startTileWatch(EventQueueRef);
  friend void queueWatchedTile(ParTileWatch&, std::shared_ptr<ParWorker>,
                               std::shared_ptr<ParTile>);
  friend uint32_t takeFinishedCount(ParTileWatch&);
  friend void waitTileWatchIdle(ParTileWatch&);
  friend void stopTileWatch(ParTileWatch&);
  friend uint32_t tileWatchIdleBroadcasts(ParTileWatch&);
  friend uint32_t tileWatchIdleWaiters(ParTileWatch&);
  friend void tileWatchThread(const std::shared_ptr<ParTileWatch>&);

  using WatchedTile = std::pair<std::shared_ptr<ParWorker>, std::shared_ptr<ParTile>>;

  const EventQueueRef eventQueue;  // the connection's, woken after each tile
  mutable Mutex watchLock;
  ParkingSpot workReady;  // a tile was queued, or the watch is told to stop
  Condition watchIdle;  // the queue ran empty after a tile
  std::deque<WatchedTile> watchQueue;  // oldest first
  uint32_t finishedCount = 0;  // tiles waited for since the count was last taken
  bool waiting = false;        // the thread is inside waitTile
  bool stopping = false;       // set once, by stopTileWatch
  uint32_t idleBroadcasts = 0;  // times watchIdle was broadcast
  uint32_t idleWaiters = 0;     // threads inside waitTileWatchIdle
  std::optional<Thread> watchThread;  // joined by stopTileWatch
};

using TileWatchRef = std::shared_ptr<ParTileWatch>;

// A watch on the event queue with its thread started; none when there is no
// queue or the thread does not start.
TileWatchRef startTileWatch(EventQueueRef eventQueue);

// Hands a tile the worker has just accepted to the watch.
void queueWatchedTile(ParTileWatch& watch, std::shared_ptr<ParWorker> worker,
                      std::shared_ptr<ParTile> tile);

// Tiles waited for since the last call (a tile whose waitTile answered false
// counts too); the count starts again from 0.
uint32_t takeFinishedCount(ParTileWatch& watch);

// Returns once no tile is queued and none is being waited for.
void waitTileWatchIdle(ParTileWatch& watch);

// Waits for every tile still queued, then ends the thread and joins it. The
// event queue may be closed once this returns.
void stopTileWatch(ParTileWatch& watch);

// How often the watch found its queue empty after a tile (for tests).
uint32_t tileWatchIdleBroadcasts(ParTileWatch& watch);

// The threads waiting in waitTileWatchIdle now, a stop's among them (for
// tests).
uint32_t tileWatchIdleWaiters(ParTileWatch& watch);
// The same over every watch of the process, for tests that cannot reach
// the watch (a daemon's link's).
uint32_t tileWatchIdleWaitersInProcess();

}  // namespace ot
