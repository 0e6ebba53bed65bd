/*
 * Runs one tile at a time on the pool lanes, after prepareBlock has taken the pool. issueTile
 * claims up to one lane per item, gives each lane its own clone and range, and returns at once.
 * pollTile merges the clones into the first once every lane is done, then releases the lanes.
 * drain polls until no tile is in flight.
 */
#include "par/cpu_worker.h"

#include <cstdio>
#include <thread>

#include "par/split_points.h"

namespace ot {

bool ParCpuWorker::takesBlock(ParChunk& block, SourceView, ParLayout*) {
  return block.clone() != nullptr;
}

bool ParCpuWorker::prepareBlock(ParChunk&, SourceView, ParLayout*, int64_t) {
  if (pool_ == nullptr) pool_ = &lanePool();
  return true;
}

bool ParCpuWorker::issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block,
                             SourceView text, ParLayout*) {
  // Refuses before prepareBlock has set pool_, while a tile is still in flight, or when given no
  // tile.
  if (pool_ == nullptr || tile_ || !tile) return false;
  int64_t items = tile->hi - tile->lo;
  if (items <= 0) return false;
  int64_t lanes = static_cast<int64_t>(pool_->size());
  // At most one lane per item: a 3-item tile over an 8-lane pool uses lanes 0 to 2.
  int32_t n = static_cast<int32_t>(items < lanes ? items : lanes);
  // Fails with nothing taken when another giver holds any lane in 0 to n - 1.
  if (n < 1 || !claimLanes(n)) return false;
  laneChunks_.clear();
  for (int32_t j = 0; j < n; ++j) {
    std::shared_ptr<ParChunk> copy = block.clone();
    if (!copy) {
      // A clone failing partway drops the clones made so far and hands the lanes back, leaving the
      // worker idle.
      laneChunks_.clear();
      releaseLanes(n);
      return false;
    }
    laneChunks_.push_back(std::move(copy));
  }

  tile_ = tile;
  lanesUsed_ = static_cast<uint32_t>(n);
  tile->worker = weak_from_this().lock();  // none for a worker not held by a shared_ptr
  int parity = pairsParity(text);
  for (int32_t j = 0; j < n; ++j) {
    giveLaneWork(*(*pool_)[j], *this, j, splitPoint(tile->lo, items, j, n, parity),
                 splitPoint(tile->lo, items, j + 1, n, parity));
    running_ += 1;
  }
  return true;
}

void ParCpuWorker::runLane(ParCpuLane& lane) noexcept {
  ParChunk& chunk = *laneChunks_[static_cast<size_t>(lane.jobIndex)];
  chunk.start = lane.lo;
  chunk.end = lane.hi;
  chunk.run();
}

std::shared_ptr<ParTile> ParCpuWorker::pollTile() {
  if (!tile_) return nullptr;
  // Never blocks: one unfinished lane leaves the tile in flight for a later poll.
  for (uint32_t j = 0; j < lanesUsed_; ++j) {
    if (!laneFinished(*(*pool_)[j])) return nullptr;
  }
  std::shared_ptr<ParChunk> result = laneChunks_[0];
  // Lane j's range follows lane j - 1's, so merging in lane order combines results in item order.
  for (uint32_t j = 1; j < lanesUsed_; ++j) result->merge(*laneChunks_[j]);
  std::shared_ptr<ParTile> tile = std::move(tile_);
  tile->result = std::move(result);
  tile->done = true;
  laneChunks_.clear();
  // running_ equals n here, so exactly the claimed lanes return to the pool.
  releaseLanes(static_cast<int32_t>(running_));
  running_ = 0;
  lanesUsed_ = 0;
  return tile;
}

void ParCpuWorker::drain() {
  while (tile_ && !pollTile()) std::this_thread::yield();
}

std::string ParCpuWorker::describe() const {
  char text[80];
  std::snprintf(text, sizeof text, "<ParCpuWorker>(%u, %u)", running_, lanesUsed_);
  return text;
}

}  // namespace ot
