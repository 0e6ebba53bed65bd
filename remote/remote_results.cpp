// The results link: one DONE per tile sent, REFUSED (the tile goes back to
// the program), MISS (sent again with every slice present) or the tile's
// result, checked against the tile before its slices go into the block's
// arrays and its partials are merged; some results are computed again on
// the CPU and compared byte for byte.
#include <algorithm>
#include <cstring>

#include "par/cpu_run.h"
#include "remote/remote_report.h"
#include "remote/remote_worker.h"
#include "remote/result_body.h"
#include "runtime/base/environment.h"
#include "runtime/base/saturating.h"

namespace ot {

namespace {

ParTiles::iterator findTile(ParTiles& tiles, int64_t index) {
  return std::find_if(tiles.begin(), tiles.end(),
                      [index](const std::shared_ptr<ParTile>& t) { return t->index == index; });
}

// The merged reduction values of `tile` equal the CPU's at each reduction.
bool reductionsMatch(const ParLayout& l, ParChunk& merged, ParChunk& cpu) {
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    const auto offset = static_cast<size_t>(l.reductionOffset[r]);
    if (std::memcmp(merged.argsBase() + offset, cpu.argsBase() + offset,
                    static_cast<size_t>(l.reductionSize[r])) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParRemoteWorker::resultsChecked(SourceView text) const {
  return wrongResult_ || (verifyMode_ != VerifyMode::Off && isExactSource(text));
}

bool ParRemoteWorker::shouldVerifyTile() const {
  return verifyMode_ != VerifyMode::Off && exactSource_ &&
         verifiesResult(verifyMode_, tilesThisBlock_ - 1);
}

std::optional<Done> ParRemoteWorker::receiveDone(std::vector<uint8_t>& payload) {
  // Once begun, a DONE comes at the floor rate: within the stall limit when
  // it is no longer than what the floor brings in that time, a window of
  // the stall limit for each such share when it is.
  const FrameFloor floor{.windowMs = timing_.stallMs};
  FrameWord kind{};
  std::optional<std::vector<uint8_t>> frame;
  bool behind = false;
  if (resultsLink_) {
    frame = receiveFrame(*resultsLink_, kind, timing_.stallMs, resultFrameMax_, floor, &behind);
  }
  if (!frame && (behind || (resultsLink_ && streamIsOpen(*resultsLink_)))) {
    failRemote("the daemon sent no result in time");
    return std::nullopt;
  }
  if (!frame || kindOf(kind) != FrameKind::Done) {
    failRemote("lost the results link");
    return std::nullopt;
  }
  payload = std::move(*frame);
  return readDone(payload);
}

bool ParRemoteWorker::readResultFrame() {
  std::vector<uint8_t> payload;
  const std::optional<Done> received = receiveDone(payload);
  if (!received) return false;
  const Done& done = *received;

  // The stall clock restarts only on a DONE that finishes a tile in flight
  // or hands one back: a DONE naming none, or a MISS, is no progress.
  if (done.refused != 0) {
    auto it = findTile(inFlight_, done.index);
    if (it != inFlight_.end()) {
      returnedTiles_.push_back(*it);
      inFlight_.erase(it);
      --tilesInFlight_;
      lastResultMicros_ = now();
    }
    if (!refused_) {
      remoteReport("par: remote %s: tile %lld refused, the daemon's device memory is full; it "
                   "goes elsewhere",
                   host_.c_str(), static_cast<long long>(done.index));
    }
    refused_ = true;
    return true;
  }

  if (done.miss != 0) {
    auto it = findTile(inFlight_, done.index);
    if (it == inFlight_.end()) return true;
    // A daemon misses only slices sent held: a tile that went with every
    // slice present would be missed again however often it went.
    if ((*it)->sentWhole) {
      return failRemote("a bad result from the daemon: a miss for a tile sent with every slice "
                        "present");
    }
    std::shared_ptr<ParTile> tile = *it;
    inFlight_.erase(it);
    --tilesInFlight_;
    resending_ = true;
    const bool sent = controlLinkOpen() && blockRunning_ && sendTile(tile, *block_, *layout_);
    resending_ = false;
    if (!sent) {
      inFlight_.push_back(tile);
      ++tilesInFlight_;
      return failRemote("could not send a tile again after the daemon's cache dropped its slices");
    }
    if (environmentVariable("OT_PAR_REPORT") == "2") {
      remoteReport("par: remote %s: tile %lld sent again, its slices gone from the daemon's cache",
                   host_.c_str(), static_cast<long long>(done.index));
    }
    return true;
  }

  if (std::shared_ptr<ParTile> tile = readTileResult(done)) doneTiles_.push_back(std::move(tile));
  return !isLost();
}

std::shared_ptr<ParTile> ParRemoteWorker::readTileResult(const Done& done) {
  auto it = findTile(inFlight_, done.index);
  if (it == inFlight_.end()) return nullptr;
  std::shared_ptr<ParTile> tile = *it;
  if (block_ == nullptr || !layout_) {  // the block is over: nothing to write into
    inFlight_.erase(it);
    --tilesInFlight_;
    return nullptr;
  }
  ParChunk& block = *block_;
  const ParLayout& layout = *layout_;

  // Nothing of a body that fails a check is used; the tile is still in
  // flight, so failing the worker hands it back.
  const ResultTargets targets = tileResultTargets(block, layout);
  Decoded<CheckedResult> checked = checkResultBody(done, targets, layout, tile->lo, tile->hi);
  if (!checked) {
    failRemote("a bad result from the daemon: " + std::string(checked.why()));
    return nullptr;
  }
  inFlight_.erase(it);
  // The daemon keeps what it returned in its cache, whatever becomes of it.
  for (uint32_t s = 0; s < checked->sliceCount; ++s) {
    heldSlices_.note(checked->slices[s].key, checked->slices[s].hash);
  }

  // Every clone the result needs is had before anything of it is written,
  // so that a tile handed back for want of one has changed nothing. A result
  // that is to be checked is never taken unchecked, and once the daemon was
  // caught none of its bytes are written. A result counts for sampling only
  // once taken: a check due that could not be made is made on the next
  // result (handBackTile takes the count back).
  ++tilesThisBlock_;
  const bool verify = wrongResult_ || shouldVerifyTile();
  std::shared_ptr<ParChunk> cpu;
  if (verify && !(cpu = block.clone())) {
    return handBackTile(std::move(tile), "its result is checked on the CPU, which needs a clone "
                                         "of the block, which it did not make");
  }
  std::shared_ptr<ParChunk> merged;
  if (layout.reductionCount > 0 &&
      !(merged = tileReductionResult(layout, block,
                                     std::span(checked->parts.data(), layout.reductionCount),
                                     checked->partSets))) {
    return handBackTile(std::move(tile), "its reductions are merged into a clone of the block, "
                                         "which it did not make");
  }

  // Verifying runs the tile on the CPU over the block's own arrays (a clone
  // shares them), so the CPU's bytes are in place, and its reductions in the
  // clone, before the daemon's are compared with them.
  if (verify) runOnCpu(*cpu, tile->lo, tile->hi);
  bool matched = true;
  for (uint32_t s = 0; s < checked->sliceCount; ++s) {
    const ResultSlice& slice = checked->slices[s];
    if (!verify) {
      std::memcpy(slice.target, slice.bytes.data(), slice.bytes.size());
    } else if (matched) {
      matched = std::memcmp(slice.target, slice.bytes.data(), slice.bytes.size()) == 0;
    }
  }
  if (merged) {
    if (verify && matched) matched = reductionsMatch(layout, *merged, *cpu);
    tile->result = verify && !matched ? cpu : merged;
  }
  if (verify && !matched && !wrongResult_) {
    wrongResult_ = true;
    const std::string name(block.blockName());
    remoteNotice("par: remote %s returned a wrong result for %s (items %lld..%lld); the CPU's is "
                 "used, and the daemon is not used again",
                 host_.c_str(), name.c_str(), static_cast<long long>(tile->lo),
                 static_cast<long long>(tile->hi));
  }

  tile->micros = checked->kernelMicros;
  kernelMicros_ = saturatingAdd(kernelMicros_, checked->kernelMicros);
  itemsDone_ = saturatingAdd(itemsDone_, tile->hi - tile->lo);
  tile->done = true;
  --tilesInFlight_;
  lastResultMicros_ = now();
  return tile;
}

std::shared_ptr<ParTile> ParRemoteWorker::handBackTile(std::shared_ptr<ParTile> tile,
                                                       const char* why) {
  --tilesInFlight_;
  --tilesThisBlock_;
  lastResultMicros_ = now();
  if (!handedBack_) {
    const std::string name(block_->blockName());
    remoteReport("par: remote %s: tile %lld of %s handed back, %s; it goes elsewhere",
                 host_.c_str(), static_cast<long long>(tile->index), name.c_str(), why);
  }
  handedBack_ = true;
  returnedTiles_.push_back(std::move(tile));
  return nullptr;
}

bool ParRemoteWorker::awaitResultFrame() {
  if (!resultsLink_ || !streamIsOpen(*resultsLink_)) return failRemote("lost the results link");
  const int64_t leftMicros = lastResultMicros_ + int64_t{timing_.stallMs} * 1000 - now();
  if (leftMicros > 0 &&
      streamWaitReadable(*resultsLink_, static_cast<int32_t>((leftMicros + 999) / 1000))) {
    return true;
  }
  return failRemote("the daemon sent no result in time");
}

bool ParRemoteWorker::dropStaleTiles(ParTiles& stale) {
  lastResultMicros_ = now();
  while (!stale.empty()) {
    std::vector<uint8_t> payload;
    if (!awaitResultFrame()) return false;
    const std::optional<Done> done = receiveDone(payload);
    if (!done) return false;
    auto it = findTile(stale, done->index);
    if (it != stale.end()) {
      stale.erase(it);
      lastResultMicros_ = now();
    }
  }
  return true;
}

std::shared_ptr<ParTile> ParRemoteWorker::pollTile() {
  // The link is read with no tile in flight too: the end of a daemon that
  // went away between tiles shows there. The reading ends once the stall
  // limit has passed since the last tile finished or came back, so a daemon
  // that floods frames that do neither (DONEs naming no tile, MISSes)
  // cannot hold the caller.
  while (doneTiles_.empty() && !isLost() && resultsLink_ && streamIsOpen(*resultsLink_) &&
         streamWaitReadable(*resultsLink_, 0)) {
    if (!readResultFrame() || now() - lastResultMicros_ > int64_t{timing_.stallMs} * 1000) break;
  }
  if (blockRunning_ && !isLost()) {
    if (!resultsLink_ || !streamIsOpen(*resultsLink_) || !controlLinkOpen()) {
      failRemote("lost the connection");
    } else if (doneTiles_.empty() && tilesInFlight_ > 0 &&
               now() - lastResultMicros_ > int64_t{timing_.stallMs} * 1000) {
      failRemote("the daemon sent no result in time");
    }
  }
  if (doneTiles_.empty()) return nullptr;
  std::shared_ptr<ParTile> tile = doneTiles_.front();
  doneTiles_.erase(doneTiles_.begin());
  return tile;
}

void ParRemoteWorker::drain() {
  lastResultMicros_ = now();  // the wait starts
  while (tilesInFlight_ > 0 && resultsLink_ && streamIsOpen(*resultsLink_)) {
    if (!awaitResultFrame() || !readResultFrame()) return;
  }
}

}  // namespace ot
