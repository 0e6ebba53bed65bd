// Test helper: the connection thread's pass loop against a tile watch, as
// the daemon runs it: issue tiles up to the worker's depth (handing each to
// the watch), take the finished count, poll at most that many tiles, sleep
// on the event queue while tiles are in flight. The watch's thread calls
// the worker's waitTile meanwhile. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "daemon/tiles/tile_watch.h"

namespace ot::testing {

// Runs tiles 0 .. tiles - 1 (made by makeTile, issued by issue) and gives
// the indexes of the tiles pollTile handed back, in that order; stops early
// when the worker is lost.
inline std::vector<int64_t> runWatchedPassLoop(
    ParTileWatch& watch, EventQueue& queue, const std::shared_ptr<ParWorker>& worker,
    int64_t tiles, const std::function<std::shared_ptr<ParTile>(int64_t)>& makeTile,
    const std::function<bool(const std::shared_ptr<ParTile>&)>& issue) {
  int64_t next = 0;
  int32_t inFlight = 0;
  std::vector<int64_t> collected;
  while (static_cast<int64_t>(collected.size()) < tiles && !worker->isLost()) {
    while (next < tiles) {
      std::shared_ptr<ParTile> tile = makeTile(next);
      if (!issue(tile)) break;
      queueWatchedTile(watch, worker, tile);
      ++next;
      ++inFlight;
    }
    for (uint32_t count = takeFinishedCount(watch); count > 0; --count) {
      std::shared_ptr<ParTile> tile = worker->pollTile();
      if (!tile) break;
      collected.push_back(tile->index);
      --inFlight;
    }
    if (inFlight > 0) waitEvents(queue, 1000);
  }
  return collected;
}

}  // namespace ot::testing
