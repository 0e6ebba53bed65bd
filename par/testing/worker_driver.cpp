#include "par/testing/worker_driver.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include "par/cpu_run.h"
#include "par/layout.h"
#include "runtime/net/socket_poll.h"

namespace ot {
namespace {

// The layout a worker gets for a section over [lo, hi): none when it cannot
// be built and the worker needs one (it drives a GPU); `usable` is false then.
struct WorkerLayout {
  bool usable = false;
  std::optional<ParLayout> layout;
  ParLayout* get() { return layout ? &*layout : nullptr; }
};

WorkerLayout layoutFor(ParWorker& worker, ParChunk& block, SourceView section, int64_t hi) {
  WorkerLayout result;
  result.layout = buildLayout(block, section, 0, hi, 0, hi);
  result.usable = result.layout.has_value() || !worker.isGpu();
  return result;
}

// The longest one wait for a worker with tiles in flight lasts before the
// driver looks again (a worker that fails on a time limit is polled).
constexpr int32_t kWaitSliceMs = 20;

// Waits for the worker's handle to turn readable, or a short slice of time,
// so that a driver waiting on a silent worker does not spin; a worker with
// no handle is only yielded to.
void awaitWorker(ParWorker& worker) {
  const int64_t handle = worker.waitHandle();
  if (handle < 0) {
    std::this_thread::yield();
    return;
  }
  pollfd entry{static_cast<int>(handle), POLLIN, 0};
  pollRetrying(&entry, 1, kWaitSliceMs);
}

std::string fault(const char* what, const ParTile& tile) {
  return std::string(what) + ": " + tile.describe();
}

// Steps 1 and 2: the first worker that would take the block, then the first
// that takes and prepares it over the whole range.
bool startBlock(const std::vector<std::shared_ptr<ParWorker>>& workers, ParChunk& block,
                int64_t items, int64_t tileItems, DriveStats& stats, WorkerLayout& chosen) {
  SourceView text = block.sourceText();
  for (const std::shared_ptr<ParWorker>& worker : workers) {
    std::optional<SourceView> section = worker->pickSource(text);
    if (!section) continue;
    WorkerLayout offer = layoutFor(*worker, block, *section, 1);
    if (offer.usable && workerTakesBlock(*worker, block, text, offer.get())) {
      stats.offered = true;
      break;
    }
  }
  if (!stats.offered) return false;
  for (const std::shared_ptr<ParWorker>& worker : workers) {
    std::optional<SourceView> section = worker->pickSource(text);
    if (!section) continue;
    WorkerLayout whole = layoutFor(*worker, block, *section, items);
    if (!whole.usable || !workerTakesBlock(*worker, block, text, whole.get())) continue;
    uint64_t total = 0;
    uint64_t free = 0;
    worker->deviceMemory(total, free);
    if (free != 0 && whole.layout) {
      // depth tiles of the announced size must fit what the device has free
      uint64_t need = 0;
      bool tooLarge =
          __builtin_mul_overflow(static_cast<uint64_t>(bytesPerItem(*whole.layout)),
                                 static_cast<uint64_t>(tileItems), &need) ||
          __builtin_mul_overflow(need, static_cast<uint64_t>(worker->depth()), &need);
      if (tooLarge || need > free) continue;
    }
    if (!worker->prepareBlock(block, text, whole.get(), tileItems)) continue;
    stats.started = true;
    stats.worker = worker;
    chosen = std::move(whole);
    return true;
  }
  return false;
}

// Steps 3 to 6 over the given tiles, on the worker startBlock chose.
void runTiles(ParChunk& block, std::deque<std::shared_ptr<ParTile>> unissued, WorkerLayout& layout,
              int64_t stallPasses, DriveStats& stats) {
  ParWorker& worker = *stats.worker;
  SourceView text = block.sourceText();
  std::set<int64_t> expected;
  for (const std::shared_ptr<ParTile>& tile : unissued) expected.insert(tile->index);
  std::set<int64_t> seen;
  int64_t inFlight = 0;
  int64_t idlePasses = 0;

  // Tiles a worker that goes on hands back unfinished (a tile it refused
  // after taking it, or one whose result it could not apply): no longer in
  // flight there, they wait in `unfinished` for the caller to run elsewhere.
  ParTiles handedBack;
  auto takeHandedBack = [&] {
    ParTiles back = worker.takeOrphanTiles();
    for (const std::shared_ptr<ParTile>& tile : back) {
      if (tile->done) stats.faults.push_back(fault("handed back done", *tile));
      --inFlight;
    }
    handedBack.insert(handedBack.end(), back.begin(), back.end());
    return !back.empty();
  };

  auto collect = [&](const std::shared_ptr<ParTile>& tile) {
    if (!tile->done) stats.faults.push_back(fault("handed back unfinished", *tile));
    if (tile->worker.get() != &worker) stats.faults.push_back(fault("wrong worker", *tile));
    if (!expected.contains(tile->index) || !seen.insert(tile->index).second) {
      stats.faults.push_back(fault("handed back twice or unknown", *tile));
      return;
    }
    stats.collected.push_back(tile->index);
    if (tile->result) block.merge(*tile->result);
    --inFlight;
  };

  while (!unissued.empty() || inFlight > 0) {
    bool progress = false;
    while (!unissued.empty()) {
      const std::shared_ptr<ParTile>& tile = unissued.front();
      if (!worker.issueTile(tile, block, text, layout.get())) {
        ++stats.refusals;
        if (tile->done || tile->worker) stats.faults.push_back(fault("refused but changed", *tile));
        break;
      }
      unissued.pop_front();
      stats.mostInFlight = std::max(stats.mostInFlight, ++inFlight);
      progress = true;
    }
    while (std::shared_ptr<ParTile> tile = worker.pollTile()) {
      collect(tile);
      progress = true;
    }
    if (!worker.isLost() && takeHandedBack()) progress = true;
    if (worker.isLost()) {
      stats.lost = true;
      break;
    }
    if (progress) {
      idlePasses = 0;
    } else if (inFlight == 0 && ++idlePasses >= stallPasses) {
      break;
    } else if (inFlight > 0) {
      awaitWorker(worker);
    } else {
      std::this_thread::yield();
    }
  }

  worker.drain();
  while (std::shared_ptr<ParTile> tile = worker.pollTile()) collect(tile);
  if (stats.lost) {
    stats.unfinished = worker.takeOrphanTiles();
    stats.unfinished.insert(stats.unfinished.end(), unissued.begin(), unissued.end());
  } else {
    takeHandedBack();
  }
  stats.unfinished.insert(stats.unfinished.begin(), handedBack.begin(), handedBack.end());
  // A tile the lost worker refused may be marked too: what it queued may still run.
  for (const std::shared_ptr<ParTile>& tile : stats.unfinished) {
    stats.unrecoverable = stats.unrecoverable || tile->inPlace;
  }
  worker.endBlock();
  stats.finished = !stats.lost && unissued.empty() &&
                   static_cast<int64_t>(stats.collected.size()) == stats.tilesMade;
}

}  // namespace

DriveStats driveBlock(const std::vector<std::shared_ptr<ParWorker>>& workers, ParChunk& block,
                      int64_t items, int64_t tileItems, int64_t stallPasses) {
  ParTiles tiles;
  for (int64_t lo = 0; lo < items && tileItems >= 1; lo += tileItems) {
    int64_t hi = items - lo > tileItems ? lo + tileItems : items;
    tiles.push_back(std::make_shared<ParTile>(static_cast<int64_t>(tiles.size()), lo, hi));
  }
  return driveTiles(workers, block, items, tileItems, tiles, stallPasses);
}

DriveStats driveTiles(const std::vector<std::shared_ptr<ParWorker>>& workers, ParChunk& block,
                      int64_t items, int64_t tileItems, const ParTiles& tiles,
                      int64_t stallPasses) {
  DriveStats stats;
  for (const std::shared_ptr<ParTile>& tile : tiles) {
    stats.unrecoverable = stats.unrecoverable || tile->inPlace;
  }
  WorkerLayout layout;
  if (stats.unrecoverable || tileItems < 1 ||
      !startBlock(workers, block, items, tileItems, stats, layout)) {
    return stats;
  }
  std::deque<std::shared_ptr<ParTile>> unissued;
  for (const std::shared_ptr<ParTile>& tile : tiles) {
    unissued.push_back(std::make_shared<ParTile>(tile->index, tile->lo, tile->hi));
  }
  stats.tilesMade = static_cast<int64_t>(unissued.size());
  runTiles(block, std::move(unissued), layout, stallPasses, stats);
  return stats;
}

void runTilesOnTheCpu(ParChunk& block, const ParTiles& tiles) {
  for (const std::shared_ptr<ParTile>& tile : tiles) runOnCpu(block, tile->lo, tile->hi);
}

}  // namespace ot
