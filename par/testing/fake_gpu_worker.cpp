#include "par/testing/fake_gpu_worker.h"

#include <cstdio>

#include "runtime/base/clock.h"

namespace ot {

void runTileOnClone(ParChunk& block, ParLayout* /*layout*/, ParTile& tile) {
  std::shared_ptr<ParChunk> clone = block.clone();
  if (!clone) return;
  clone->start = tile.lo;
  clone->end = tile.hi;
  clone->run();
  tile.result = std::move(clone);
}

void FakeGpuWorker::setDepth(int32_t depth) {
  std::lock_guard<std::mutex> hold(lock_);
  depth_ = depth;
}

void FakeGpuWorker::setTileFloor(int64_t items) {
  std::lock_guard<std::mutex> hold(lock_);
  tileFloor_ = items;
}

void FakeGpuWorker::setDeviceMemory(uint64_t total, uint64_t free) {
  std::lock_guard<std::mutex> hold(lock_);
  totalMemory_ = total;
  freeMemory_ = free;
}

void FakeGpuWorker::setTakesBlock(bool takes) {
  std::lock_guard<std::mutex> hold(lock_);
  takes_ = takes;
}

void FakeGpuWorker::setPreparesBlock(bool prepares) {
  std::lock_guard<std::mutex> hold(lock_);
  prepares_ = prepares;
}

void FakeGpuWorker::setRefusesTiles(bool refuses) {
  std::lock_guard<std::mutex> hold(lock_);
  refuses_ = refuses;
}

void FakeGpuWorker::setTileBody(TileBody body) {
  std::lock_guard<std::mutex> hold(lock_);
  body_ = std::move(body);
}

void FakeGpuWorker::holdCompletion() {
  std::lock_guard<std::mutex> hold(lock_);
  holding_ = true;
}

void FakeGpuWorker::endHeldTiles(int32_t count) {
  for (Slot& slot : slots_) {
    if (count <= 0) break;
    if (slot.ended || slot.hung) continue;
    slot.ended = true;
    --count;
  }
  changed_.notify_all();
}

void FakeGpuWorker::completeTiles(int32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  endHeldTiles(count);
}

void FakeGpuWorker::releaseCompletion() {
  std::lock_guard<std::mutex> hold(lock_);
  holding_ = false;
  endHeldTiles(INT32_MAX);
}

void FakeGpuWorker::loseDevice() {
  std::lock_guard<std::mutex> hold(lock_);
  lost_ = true;
  for (Slot& slot : slots_) orphans_.push_back(std::move(slot.tile));
  slots_.clear();
  changed_.notify_all();
}

void FakeGpuWorker::setNeverCompletes(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  neverCompletes_ = on;
}

void FakeGpuWorker::setNotPollable(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  notPollable_ = on;
}

int64_t FakeGpuWorker::issuedTiles() const {
  std::lock_guard<std::mutex> hold(lock_);
  return issued_;
}

int64_t FakeGpuWorker::polledTiles() const {
  std::lock_guard<std::mutex> hold(lock_);
  return polled_;
}

int32_t FakeGpuWorker::inFlight() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(slots_.size());
}

std::vector<int64_t> FakeGpuWorker::waitedTiles() const {
  std::lock_guard<std::mutex> hold(lock_);
  return waited_;
}

int32_t FakeGpuWorker::waitsInProgress() const {
  std::lock_guard<std::mutex> hold(lock_);
  return waitsInProgress_;
}

bool FakeGpuWorker::prepared() const {
  std::lock_guard<std::mutex> hold(lock_);
  return prepared_;
}

int64_t FakeGpuWorker::preparedTileItems() const {
  std::lock_guard<std::mutex> hold(lock_);
  return preparedTileItems_;
}

bool FakeGpuWorker::isLost() {
  std::lock_guard<std::mutex> hold(lock_);
  return lost_;
}

int32_t FakeGpuWorker::depth() {
  std::lock_guard<std::mutex> hold(lock_);
  return depth_;
}

int64_t FakeGpuWorker::tileFloor() {
  std::lock_guard<std::mutex> hold(lock_);
  return tileFloor_;
}

void FakeGpuWorker::deviceMemory(uint64_t& total, uint64_t& free) {
  std::lock_guard<std::mutex> hold(lock_);
  total = totalMemory_;
  free = freeMemory_;
}

std::optional<SourceView> FakeGpuWorker::pickSource(SourceView text) {
  return findSourceSection(text, "spirv", false, false);
}

bool FakeGpuWorker::takesBlock(ParChunk& /*block*/, SourceView /*text*/, ParLayout* /*layout*/) {
  std::lock_guard<std::mutex> hold(lock_);
  return takes_ && !lost_;
}

bool FakeGpuWorker::prepareBlock(ParChunk& /*block*/, SourceView /*text*/, ParLayout* /*layout*/,
                                 int64_t tileItems) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!prepares_ || lost_) return false;
  prepared_ = true;
  preparedTileItems_ = tileItems;
  return true;
}

bool FakeGpuWorker::issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block,
                              SourceView /*text*/, ParLayout* layout) {
  std::lock_guard<std::mutex> hold(lock_);
  if (lost_ || !prepared_ || refuses_ || static_cast<int64_t>(slots_.size()) >= depth_) {
    return false;
  }
  tile->worker = shared_from_this();
  Slot slot;
  slot.tile = tile;
  slot.block = &block;
  slot.layout = layout;
  slot.issuedMicros = monotonicMicros();
  slot.hung = neverCompletes_;
  slot.ended = !holding_ && !neverCompletes_;
  slot.pollable = !notPollable_;
  slots_.push_back(std::move(slot));
  ++issued_;
  changed_.notify_all();
  return true;
}

std::shared_ptr<ParTile> FakeGpuWorker::pollTile() {
  Slot oldest;
  TileBody body;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Tiles come back in issue order: an oldest tile that has not ended, or
    // never will be handed back, keeps every later one in.
    if (lost_ || slots_.empty() || !slots_.front().ended || !slots_.front().pollable) {
      return nullptr;
    }
    oldest = std::move(slots_.front());
    slots_.pop_front();
    ++polled_;
    body = body_;
    changed_.notify_all();
  }
  ParTile& tile = *oldest.tile;
  if (body) {
    body(*oldest.block, oldest.layout, tile);
  } else {
    runTileOnClone(*oldest.block, oldest.layout, tile);
  }
  tile.micros = monotonicMicros() - oldest.issuedMicros;
  tile.done = true;
  return oldest.tile;
}

const FakeGpuWorker::Slot* FakeGpuWorker::slotOf(const ParTile& tile) const {
  for (const Slot& slot : slots_) {
    if (slot.tile.get() == &tile) return &slot;
  }
  return nullptr;
}

bool FakeGpuWorker::waitTile(const ParTile& tile) {
  std::unique_lock<std::mutex> hold(lock_);
  waited_.push_back(tile.index);
  if (lost_ || slotOf(tile) == nullptr) return false;
  ++waitsInProgress_;
  changed_.wait(hold, [&] {
    const Slot* slot = slotOf(tile);
    return lost_ || slot == nullptr || slot->ended;
  });
  --waitsInProgress_;
  return true;
}

void FakeGpuWorker::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] {
    if (lost_) return true;
    for (const Slot& slot : slots_) {
      if (!slot.ended) return false;
    }
    return true;
  });
  slots_.clear();
  changed_.notify_all();
}

void FakeGpuWorker::endBlock() {
  std::lock_guard<std::mutex> hold(lock_);
  prepared_ = false;
  slots_.clear();
  orphans_.clear();
  changed_.notify_all();
}

ParTiles FakeGpuWorker::takeOrphanTiles() {
  std::lock_guard<std::mutex> hold(lock_);
  ParTiles orphans;
  orphans.swap(orphans_);
  return orphans;
}

std::string FakeGpuWorker::describe() const {
  std::lock_guard<std::mutex> hold(lock_);
  char text[160];
  std::snprintf(text, sizeof text, "<FakeGpuWorker>(%s, %zu, %d)", name_.c_str(), slots_.size(),
                lost_ ? 1 : 0);
  return text;
}

}  // namespace ot
