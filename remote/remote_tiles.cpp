// A tile's way to the daemon: TILE on the control link with one slice record
// per input slice, sent held (25 bytes, no data) when the daemon holds that
// slice with the same content, else present with its bytes; and the upload
// time a tile saves when every one of its slices is held.
#include "protocol/tile_records.h"
#include "remote/remote_report.h"
#include "remote/remote_slices.h"
#include "remote/remote_worker.h"
#include "remote/result_body.h"
#include "runtime/base/content_hash.h"
#include "runtime/base/environment.h"
#include "runtime/frame/frame_format.h"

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

bool ParRemoteWorker::issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block,
                                SourceView /*text*/, ParLayout* layout) {
  if (static_cast<uint32_t>(tilesInFlight_) >= static_cast<uint32_t>(daemonDepth_) ||
      !controlLinkOpen() || !blockRunning_ || layout == nullptr || tile == nullptr) {
    return false;
  }
  return sendTile(tile, block, *layout);
}

bool ParRemoteWorker::sendTile(const std::shared_ptr<ParTile>& tile, ParChunk& block,
                               const ParLayout& layout) {
  computeSliceHashes(*tile, block, layout);
  const InputSlices slices = tileInputSlices(block, layout, tile->lo, tile->hi);
  uint64_t recordBytes = 0;
  for (uint32_t j = 0; j < slices.count; ++j) {
    recordBytes += kSliceRecordHeadBytes + kLengthBytes + static_cast<uint64_t>(slices.at[j].key.byteLength);
  }
  if (recordBytes > kPayloadBytesMax) return false;  // not one frame, however sent

  const bool reportEach = reportsSlices();
  TilePayloadWriter payload(tile->index, tile->lo, tile->hi, static_cast<size_t>(recordBytes));
  for (uint32_t j = 0; j < slices.count; ++j) {
    const InputSlice& slice = slices.at[j];
    const uint64_t hash = tile->sliceHashes[j];
    const int64_t length = slice.key.byteLength;
    const auto offset = static_cast<uint64_t>(slice.key.byteOffset);
    if (length > 0 && !resending_ && heldSlices_.holds(slice.key, hash)) {
      payload.appendHeld(offset, static_cast<uint64_t>(length), hash);
      bytesNotSent_ += length;
      ++slicesHeld_;
      if (reportEach) {
        remoteReport("par: remote %s: slice %s held at %lld, not sent", host_.c_str(),
                     heldSliceKeyText(slice.key).c_str(), static_cast<long long>(hash));
      }
      continue;
    }
    payload.appendPresent(offset, hash, {slice.bytes, static_cast<size_t>(length)});
    if (length > 0) {
      heldSlices_.note(slice.key, hash);
      ++slicesSent_;
    }
  }
  std::optional<std::vector<uint8_t>> frame = payload.finish();
  if (!frame || !sendFrame(*controlLink_, kindWord(FrameKind::Tile), *frame)) return false;

  tile->worker = weak_from_this().lock();
  inFlight_.push_back(tile);
  ++tilesInFlight_;
  resultFrameMax_ = std::max(resultFrameMax_, resultFrameMax(layout, tile->lo, tile->hi));
  return true;
}

int64_t ParRemoteWorker::cachedSavingsMicros(ParTile& tile) {
  if (uploadRate_ <= 0 || block_ == nullptr || layout_ == nullptr) return 0;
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
