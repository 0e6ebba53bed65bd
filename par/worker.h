// The worker interface (ParWorker) and its tiles (ParTile). A worker runs
// tiles of a block: the CPU, one GPU, or a remote daemon. Every operation has
// a default body, so a worker writes only what it does differently. A driver
// calls a worker from one thread, except waitTile, which a GPU driver's watch
// thread may call meanwhile; a worker takes no lock for its caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "par/chunk.h"
#include "par/kernel_source.h"
#include "par/layout.h"

namespace ot {

class ParWorker;

// One item range [lo, hi) of a block on one worker, with what the worker
// hands back for it. A new tile has only index, lo and hi set. The worker
// writes the fields on the driver's thread; the driver reads them after
// pollTile handed the tile back.
struct ParTile {
  static constexpr uint32_t kMaxSliceHashes = 32;

  ParTile() = default;
  ParTile(int64_t index, int64_t lo, int64_t hi) : index(index), lo(lo), hi(hi) {}

  int64_t index = 0;  // the tile's number within its block, given by its maker
  int64_t lo = 0;     // first item
  int64_t hi = 0;     // end item (exclusive)
  // A clone of the block holding this tile's reduction results, when the
  // block does not defer its reductions.
  std::shared_ptr<ParChunk> result;
  // The device's raw reduction partials, when the block defers reductions.
  std::optional<std::vector<uint8_t>> partials;
  bool done = false;     // finished (or its failed device work dropped)
  bool inPlace = false;  // handed back by a lost GPU whose arrays it shared
  std::shared_ptr<ParWorker> worker;  // who took it (set by issueTile)
  int64_t micros = 0;                 // issue to completion, as the worker measured
  std::array<uint64_t, kMaxSliceHashes> sliceHashes{};  // content hashes of the input slices
  uint32_t hashCount = 0;       // how many of sliceHashes are filled
  bool hashesComputed = false;  // sliceHashes computed; the worker may clear it to hash again
  bool sentWhole = false;       // its last send carried every input slice present

  // "<ParTile>(index, lo, hi, done, inPlace, micros, hashCount, hashesComputed)".
  std::string describe() const;
};

using ParTiles = std::vector<std::shared_ptr<ParTile>>;

// The worker interface, operations in the order of the design. `text` is
// always the block's whole source text, never the section pickSource gave;
// `layout` is the block's layout for that section, or null when the driver
// built none (a worker that needs one then refuses the block).
class ParWorker : public std::enable_shared_from_this<ParWorker> {
 public:
  virtual ~ParWorker() = default;

  // The worker of the other GPU API that drives the same card, or none.
  std::shared_ptr<ParWorker> partner;

  // Microseconds of transfer saved on this tile because its inputs are
  // already held where the worker runs. A worker may fill the tile's slice
  // hashes here, so that costing and sending hash its slices once.
  virtual int64_t cachedSavingsMicros(ParTile& /*tile*/) { return 0; }
  // True once the device or connection is lost for good.
  virtual bool isLost() { return false; }
  // Tiles that may be in flight at once.
  virtual int32_t depth() { return 1; }
  // Returns when no tile is in flight; tiles in flight finish and are dropped.
  virtual void drain() {}
  // Ends the current block and frees what it held.
  virtual void endBlock() {}
  // The smallest tile, in items, worth issuing here.
  virtual int64_t tileFloor() { return 1; }
  virtual bool takesBlock(ParChunk& /*block*/, SourceView /*text*/, ParLayout* /*layout*/) {
    return false;
  }
  // Display name; empty by default.
  virtual std::string name() { return {}; }
  // Device time measured for the current block; -1 when not measured.
  virtual int64_t busyMicros() { return -1; }
  // Tiles in flight when the worker was lost, or that it refused, handed
  // over once; empty when there are none.
  virtual ParTiles takeOrphanTiles() { return {}; }
  // Device memory total and free in bytes; 0 and 0 when it cannot tell.
  virtual void deviceMemory(uint64_t& total, uint64_t& free) {
    total = 0;
    free = 0;
  }
  // A finished tile, or none.
  virtual std::shared_ptr<ParTile> pollTile() { return nullptr; }
  // True when set up to run the block's tiles of at most `tileItems` items.
  virtual bool prepareBlock(ParChunk& /*block*/, SourceView /*text*/, ParLayout* /*layout*/,
                            int64_t /*tileItems*/) {
    return true;
  }
  virtual bool isUsable(int64_t /*nowMicros*/) { return true; }
  // The section of the text this worker runs (a view into the same text),
  // or none when the text has no version for it.
  virtual std::optional<SourceView> pickSource(SourceView text) { return text; }
  // True when the tile has started; false (the tile unchanged) when the
  // worker cannot take it now.
  virtual bool issueTile(const std::shared_ptr<ParTile>& /*tile*/, ParChunk& /*block*/,
                         SourceView /*text*/, ParLayout* /*layout*/) {
    return false;
  }
  // The most items one tile may hold here; 0 for no cap.
  virtual int64_t tileItemCap(const ParLayout& /*layout*/) { return 0; }
  // A socket handle that turns readable when the worker has news; -1: none.
  virtual int64_t waitHandle() { return -1; }
  // Waits for an issued tile's device work; false at once when the tile is
  // not in flight here. Callable from a second thread; changes no state.
  virtual bool waitTile(const ParTile& /*tile*/) { return false; }
  virtual bool isGpu() { return false; }

  virtual std::string describe() const { return "<ParWorker>()"; }
};

// The worker's takesBlock, except that a worker stands aside for its
// same-card partner whenever the partner takes the block too. Drivers ask
// workers through this, never through takesBlock.
bool workerTakesBlock(ParWorker& worker, ParChunk& block, SourceView text, ParLayout* layout);

// The line a GPU worker logs when it hands a finished tile back because the
// block made no clone to merge the tile's reductions into; a tile marked
// inPlace has already changed the program's memory.
void logTileHandedBackUnmerged(const ParTile& tile, std::string_view worker);

}  // namespace ot
