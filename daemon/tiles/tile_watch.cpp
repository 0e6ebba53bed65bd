#include "daemon/tiles/tile_watch.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace ot {

void tileWatchThread(const std::shared_ptr<ParTileWatch>& watch) {
  std::unique_lock<Mutex> hold(watch->watchLock);
  for (;;) {
    while (watch->watchQueue.empty()) {
      if (watch->stopping) return;
      const uint32_t ticket = watch->workReady.announce();
      hold.unlock();
      watch->workReady.park(ticket);
      hold.lock();
    }
    // Tiles still queued when the watch is told to stop are waited for too.
    ParTileWatch::WatchedTile next = std::move(watch->watchQueue.front());
    watch->watchQueue.pop_front();
    watch->waiting = true;
    hold.unlock();
    next.first->waitTile(*next.second);  // false: no longer in flight; it counts all the same
    next = {};
    hold.lock();
    watch->waiting = false;
    ++watch->finishedCount;
    if (watch->watchQueue.empty()) {
      watch->watchIdle.notify_all();
      ++watch->idleBroadcasts;
    }
    // Under the lock: stopTileWatch cannot return, and its caller close the
    // queue, between this tile's count and its wake.
    wakeEventQueue(*watch->eventQueue);
  }
}

std::string ParTileWatch::describe() const {
  std::lock_guard<Mutex> hold(watchLock);
  char text[64];
  std::snprintf(text, sizeof text, "<ParTileWatch>(%u, %u, %u)", finishedCount,
                unsigned{waiting}, unsigned{stopping});
  return text;
}

TileWatchRef startTileWatch(EventQueueRef eventQueue) {
  if (!eventQueue) return nullptr;
  auto watch = std::make_shared<ParTileWatch>(std::move(eventQueue));
  std::optional<Thread> thread = startThread(tileWatchThread, watch);
  if (!thread) return nullptr;
  std::lock_guard<Mutex> hold(watch->watchLock);
  watch->watchThread = std::move(thread);
  return watch;
}

void queueWatchedTile(ParTileWatch& watch, std::shared_ptr<ParWorker> worker,
                      std::shared_ptr<ParTile> tile) {
  {
    std::lock_guard<Mutex> hold(watch.watchLock);
    watch.watchQueue.emplace_back(std::move(worker), std::move(tile));
  }
  watch.workReady.wake();
}

uint32_t takeFinishedCount(ParTileWatch& watch) {
  std::lock_guard<Mutex> hold(watch.watchLock);
  uint32_t count = watch.finishedCount;
  watch.finishedCount = 0;
  return count;
}

namespace {

std::atomic<uint32_t> idleWaitersInProcess{0};

}  // namespace

void waitTileWatchIdle(ParTileWatch& watch) {
  std::unique_lock<Mutex> hold(watch.watchLock);
  ++watch.idleWaiters;
  idleWaitersInProcess.fetch_add(1);
  watch.watchIdle.wait(hold, [&] { return watch.watchQueue.empty() && !watch.waiting; });
  idleWaitersInProcess.fetch_sub(1);
  --watch.idleWaiters;
}

void stopTileWatch(ParTileWatch& watch) {
  waitTileWatchIdle(watch);
  std::optional<Thread> thread;
  {
    std::lock_guard<Mutex> hold(watch.watchLock);
    watch.stopping = true;
    thread = std::move(watch.watchThread);
    watch.watchThread.reset();
  }
  watch.workReady.wake();
  if (thread) threadJoin(*thread);
}

uint32_t tileWatchIdleBroadcasts(ParTileWatch& watch) {
  std::lock_guard<Mutex> hold(watch.watchLock);
  return watch.idleBroadcasts;
}

uint32_t tileWatchIdleWaiters(ParTileWatch& watch) {
  std::lock_guard<Mutex> hold(watch.watchLock);
  return watch.idleWaiters;
}

uint32_t tileWatchIdleWaitersInProcess() { return idleWaitersInProcess.load(); }

}  // namespace ot
