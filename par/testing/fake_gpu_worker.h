// FakeGpuWorker: a GPU worker for the tests of what drives GPU workers (the
// daemon's connection handler and tile watch, among others). It answers as a
// GPU (isGpu, depth 3, the block's first plain SPIR-V section), with the
// tile floor, device memory and refusals its test sets, and runs each tile
// on the CPU when the driver collects it. The test decides when a tile's
// device work ends: at once by default, or held until completeTiles lets
// the oldest through; and it can lose the device, hang tiles, or have tiles
// end without ever being pollable.
//
// Unlike a real worker it takes a lock of its own (one mutex over all its
// state), so the test thread, the driving thread and a watch thread inside
// waitTile may call it at once. The tile body runs on the driving thread,
// inside pollTile, outside that lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "par/worker.h"

namespace ot {

class FakeGpuWorker final : public ParWorker {
 public:
  // What a collected tile runs, on the driving thread.
  using TileBody = std::function<void(ParChunk& block, ParLayout* layout, ParTile& tile)>;

  explicit FakeGpuWorker(std::string name = "fake:gpu") : name_(std::move(name)) {}

  // --- What the test sets (any thread, any time).
  void setDepth(int32_t depth);
  void setTileFloor(int64_t items);
  void setDeviceMemory(uint64_t total, uint64_t free);
  void setTakesBlock(bool takes);        // takesBlock's answer (default true)
  void setPreparesBlock(bool prepares);  // prepareBlock's answer (default true)
  void setRefusesTiles(bool refuses);    // issueTile refuses even below the depth
  void setTileBody(TileBody body);       // default: runTileOnClone

  // --- The completion latch.
  // Tiles issued from now on stay in flight until the test ends them.
  void holdCompletion();
  // Ends the device work of up to `count` held tiles, oldest first.
  void completeTiles(int32_t count);
  // Ends every held tile; tiles issued later end at once again.
  void releaseCompletion();

  // --- Switches.
  // The device is lost: isLost from now on, issueTile refuses, every wait
  // ends, and the tiles in flight become orphans (takeOrphanTiles).
  void loseDevice();
  // Tiles issued while on never end, like a kernel that hangs: pollTile
  // never hands them back (nor any later tile), and waitTile and drain wait
  // for them until the device is lost.
  void setNeverCompletes(bool on);
  // Tiles issued while on end (waitTile returns) but pollTile never hands
  // them back, and so no later tile either, like a failed CUDA tile.
  void setNotPollable(bool on);

  // --- What the test reads.
  int64_t issuedTiles() const;
  int64_t polledTiles() const;
  int32_t inFlight() const;
  // The index of every tile waitTile was asked for, in call order.
  std::vector<int64_t> waitedTiles() const;
  int32_t waitsInProgress() const;
  bool prepared() const;
  int64_t preparedTileItems() const;  // the last prepareBlock's tile size

  // --- The worker.
  std::string name() override { return name_; }
  bool isGpu() override { return true; }
  bool isLost() override;
  int32_t depth() override;
  int64_t tileFloor() override;
  void deviceMemory(uint64_t& total, uint64_t& free) override;
  std::optional<SourceView> pickSource(SourceView text) override;
  bool takesBlock(ParChunk& block, SourceView text, ParLayout* layout) override;
  bool prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                    int64_t tileItems) override;
  bool issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block, SourceView text,
                 ParLayout* layout) override;
  std::shared_ptr<ParTile> pollTile() override;
  bool waitTile(const ParTile& tile) override;
  // Waits until every tile in flight has ended (or the device is lost), then
  // drops them uncollected.
  void drain() override;
  // Drops the tiles still in flight and the orphans too: a tile holds its
  // worker, so a worker holding tiles is freed only once they are gone.
  void endBlock() override;
  ParTiles takeOrphanTiles() override;

  // "<FakeGpuWorker>(name, inFlight, lost)".
  std::string describe() const override;

 private:
  // One tile in flight.
  struct Slot {
    std::shared_ptr<ParTile> tile;
    ParChunk* block = nullptr;
    ParLayout* layout = nullptr;
    int64_t issuedMicros = 0;
    bool ended = false;     // its device work is over
    bool hung = false;      // it never ends
    bool pollable = true;   // pollTile may hand it back once ended
  };

  const Slot* slotOf(const ParTile& tile) const;  // under lock_
  void endHeldTiles(int32_t count);               // under lock_

  const std::string name_;
  mutable std::mutex lock_;
  std::condition_variable changed_;  // a tile ended or left, or the device was lost
  std::deque<Slot> slots_;           // in flight, oldest first
  ParTiles orphans_;
  TileBody body_;
  int32_t depth_ = 3;
  int64_t tileFloor_ = 4096;
  uint64_t totalMemory_ = 0;
  uint64_t freeMemory_ = 0;
  bool takes_ = true;
  bool prepares_ = true;
  bool refuses_ = false;
  bool holding_ = false;
  bool neverCompletes_ = false;
  bool notPollable_ = false;
  bool lost_ = false;
  bool prepared_ = false;
  int64_t preparedTileItems_ = 0;
  int64_t issued_ = 0;
  int64_t polled_ = 0;
  int32_t waitsInProgress_ = 0;
  std::vector<int64_t> waited_;
};

// The default tile body: runs the block's body over the tile's items on a
// clone of the block, which becomes the tile's result (the driver merges
// it); nothing for a block that makes no clone.
void runTileOnClone(ParChunk& block, ParLayout* layout, ParTile& tile);

}  // namespace ot
