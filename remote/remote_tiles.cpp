// A tile's way to the daemon: TILE on the control link with one slice record
// per input slice, sent held (25 bytes, no data) when the daemon holds that
// slice with the same content, else present with its bytes; and the upload
// time a tile saves when every one of its slices is held.
#include "par/written_slices.h"
#include "remote/remote_report.h"
#include "remote/remote_slices.h"
#include "remote/remote_worker.h"
#include "remote/result_body.h"
#include "remote/tile_payload.h"
#include "runtime/base/content_hash.h"
#include "runtime/base/environment.h"

namespace ot {

namespace {

// OT_PAR_REPORT is "2": one line per held slice and per tile sent again.
bool reportsSlices() { return environmentVariable("OT_PAR_REPORT") == "2"; }

}  // namespace

void ParRemoteWorker::computeSliceHashes(ParTile& tile, ParChunk& block, const ParLayout& layout) {
  if (tile.hashesComputed) return;
  // The hashes describe the bytes as they are now; a tile sent again keeps them.
  const InputSlices slices = tileInputSlices(block, layout, tile.lo, tile.hi);
  for (uint32_t j = 0; j < slices.count; ++j) {
    const InputSlice& slice = slices.at[j];
    tile.sliceHashes[j] =
        slice.bytes ? contentHash(slice.bytes, static_cast<size_t>(slice.key.byteLength)) : 0;
  }
  tile.hashCount = slices.count;
  tile.hashesComputed = true;
}

bool ParRemoteWorker::overlapsWrittenInFlight(const ParTile& tile, const ParLayout& layout) const {
  for (const std::shared_ptr<ParTile>& other : inFlight_) {
    if (writtenSlicesOverlap(layout, tile, *other)) return true;
  }
  return false;
}

bool ParRemoteWorker::issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block,
                                SourceView /*text*/, ParLayout* layout) {
  if (isLost() || static_cast<uint32_t>(tilesInFlight_) >= static_cast<uint32_t>(daemonDepth_) ||
      !blockRunning_ || layout == nullptr || tile == nullptr ||
      overlapsWrittenInFlight(*tile, *layout)) {
    return false;
  }
  // A control link that closed (a send failed, or the daemon went) takes no
  // tile again: the worker fails, so its tiles go back to the program.
  if (controlLinkOpen() && sendTile(tile, block, *layout)) return true;
  return controlLinkOpen() ? false : failRemote("lost the connection");
}

bool ParRemoteWorker::sendTile(const std::shared_ptr<ParTile>& tile, ParChunk& block,
                               const ParLayout& layout) {
  // Where tiles' written slices reach their neighbours', a tile costed
  // before its neighbour's result came is hashed again: that result may
  // have changed its slices since. A tile sent again after a miss keeps
  // its hashes (nothing that overlaps it was in flight since it went).
  if (!resending_ && writtenSlicesReachNeighbours(layout)) tile->hashesComputed = false;
  computeSliceHashes(*tile, block, layout);
  const InputSlices slices = tileInputSlices(block, layout, tile->lo, tile->hi);
  auto reportHeld = [this](const HeldSliceKey& key, uint64_t hash) {
    remoteReport("par: remote %s: slice %s held at %s, not sent", host_.c_str(),
                 heldSliceKeyText(key).c_str(), sliceHashText(hash).c_str());
  };
  const int64_t heldBefore = sendCounts_.slicesHeld;
  std::optional<std::vector<uint8_t>> frame =
      buildTilePayload(*tile, slices, resending_, heldSlices_, sendCounts_,
                       reportsSlices() ? std::function(reportHeld) : nullptr);
  if (!frame || !sendFrame(*controlLink_, kindWord(FrameKind::Tile), *frame)) return false;

  tile->worker = weak_from_this().lock();
  tile->sentWhole = sendCounts_.slicesHeld == heldBefore;
  // The wait for a DONE starts; a tile sent again after a MISS goes on
  // waiting from where it stood.
  if (tilesInFlight_ == 0 && !resending_) lastResultMicros_ = now();
  inFlight_.push_back(tile);
  ++tilesInFlight_;
  resultFrameMax_ = std::max(resultFrameMax_, resultFrameMax(layout, tile->lo, tile->hi));
  return true;
}

int64_t ParRemoteWorker::cachedSavingsMicros(ParTile& tile) {
  // Only a started block is the caller's to keep alive until endBlock: after
  // a declined preparation the block may be gone.
  if (uploadRate_ <= 0 || !blockRunning_ || block_ == nullptr || !layout_) return 0;
  computeSliceHashes(tile, *block_, *layout_);
  const InputSlices slices = tileInputSlices(*block_, *layout_, tile.lo, tile.hi);
  int64_t held = 0;
  for (uint32_t j = 0; j < slices.count; ++j) {
    const InputSlice& slice = slices.at[j];
    if (slice.key.byteLength == 0) continue;
    if (!heldSlices_.holds(slice.key, tile.sliceHashes[j])) return 0;
    held += slice.key.byteLength;
  }
  return held / uploadRate_;
}

}  // namespace ot
