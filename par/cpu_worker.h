// ParCpuWorker: the worker that runs a block's tiles on the CPU lanes, one
// tile in flight, cut into one range per lane, each on its own clone; the
// calling thread runs none of it. Driven from one thread at a time; it
// claims the lanes it uses (claimLanes) instead of taking laneLock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "par/cpu_lanes.h"
#include "par/worker.h"

namespace ot {

class ParCpuWorker final : public ParWorker, private LaneTask {
 public:
  std::string name() override { return "cpu"; }
  int32_t depth() override { return 1; }
  int64_t tileFloor() override { return 1024; }
  // Every block that can be cloned: the lanes run clones only.
  bool takesBlock(ParChunk& block, SourceView text, ParLayout* layout) override;
  // Takes the lane pool (starting it on the first call in the process).
  bool prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                    int64_t tileItems) override;
  bool issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block, SourceView text,
                 ParLayout* layout) override;
  std::shared_ptr<ParTile> pollTile() override;
  void drain() override;

  std::string describe() const override;

 private:
  // On a lane thread: runs that lane's clone over the lane's range.
  void runLane(ParCpuLane& lane) noexcept override;

  const std::vector<ParCpuLane*>* pool_ = nullptr;  // none until prepareBlock
  uint32_t running_ = 0;    // lanes claimed for the tile in flight
  uint32_t lanesUsed_ = 0;  // lanes the tile in flight was cut over
  std::shared_ptr<ParTile> tile_;  // the tile in flight
  std::vector<std::shared_ptr<ParChunk>> laneChunks_;  // lane j runs laneChunks_[j]
};

}  // namespace ot
