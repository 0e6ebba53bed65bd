// A driver that runs one block on a list of workers exactly as the worker
// contract asks (offer, start, issue, collect, end), for the tests of every
// worker. Runs on the calling thread; the workers are used by it alone while
// it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "par/chunk.h"
#include "par/worker.h"

namespace ot {

struct DriveStats {
  bool offered = false;   // some worker said it would take the block
  bool started = false;   // some worker prepared it
  bool finished = false;  // every tile came back done
  bool lost = false;      // the worker reported itself lost
  std::shared_ptr<ParWorker> worker;  // the block's worker, when started
  int64_t tilesMade = 0;
  int64_t refusals = 0;   // issueTile answers of false
  int64_t mostInFlight = 0;  // the most tiles issued and not yet back at once
  std::vector<int64_t> collected;  // tile indexes in the order pollTile gave them
  // Breaches of the contract the driver saw: a refused tile that changed, a
  // tile handed back unfinished, twice, or by another worker.
  std::vector<std::string> faults;
  // The tiles the worker handed back (takeOrphanTiles, before endBlock:
  // while it went on, then when it was lost), and when it was lost those
  // never issued, for the caller to run elsewhere (driveTiles).
  ParTiles unfinished;
  // A tile handed back or refused is marked inPlace: it may already have
  // changed an array it also reads, so running it again could apply it
  // twice, or its queued work may still write the program's memory. The
  // block fails; driveTiles runs nothing of it.
  bool unrecoverable = false;
};

// Runs `block` over [0, items) in tiles of `tileItems` items on the first
// of `workers` that takes and prepares it, merging each tile's result into
// the block in the order the tiles come back. A worker that does not drive a
// GPU is offered the block without a layout when none can be built (a CPU
// body has no GPU header to build one from). Gives up when the worker is
// lost, or when it refuses `stallPasses` passes in a row with nothing in
// flight. While tiles are in flight and none came, it waits on the worker's
// waitHandle (a short slice at a time) rather than spinning.
DriveStats driveBlock(const std::vector<std::shared_ptr<ParWorker>>& workers, ParChunk& block,
                      int64_t items, int64_t tileItems, int64_t stallPasses = 1000000);

// The same for some tiles of the block only: new tiles with the index, lo
// and hi of `tiles`, in that order (as a program runs the tiles a lost
// worker handed back on another one). `collected` then holds their indexes.
// A tile marked inPlace among them runs none: the stats say unrecoverable.
DriveStats driveTiles(const std::vector<std::shared_ptr<ParWorker>>& workers, ParChunk& block,
                      int64_t items, int64_t tileItems, const ParTiles& tiles,
                      int64_t stallPasses = 1000000);

// Runs each tile over the block with the CPU run (runOnCpu), in order, as
// a program runs what no worker finished; a block that makes no clone runs
// on its own chunk.
void runTilesOnTheCpu(ParChunk& block, const ParTiles& tiles);

}  // namespace ot
