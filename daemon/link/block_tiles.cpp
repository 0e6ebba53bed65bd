// TILE and FINISH: a tile's range and slices checked against the block and
// read into it, then refused, missed or queued for the worker; and the end
// of the block.
#include "daemon/link/block_handlers.h"
#include "daemon/link/device_memory.h"
#include "daemon/state/gpu_ownership.h"
#include "daemon/stores/slice_cache.h"
#include "protocol/tile_messages.h"
#include "runtime/base/log.h"
#include "runtime/base/saturating.h"
#include "runtime/frame/frame.h"

namespace ot {

namespace {

// 0 <= LO < HI <= N and HI - LO <= TILE: an empty or inverted range would
// wrap the worker's dispatch, one past N or longer than TILE would reach
// past what the block and the worker were set up for.
bool rangeFitsBlock(const ControlLink& link, const Tile& tile) {
  return tile.lo >= 0 && tile.lo < tile.hi && tile.hi <= link.blockItems &&
         tile.hi - tile.lo <= link.tileItems;
}

// A tile's slices this long or longer together are stored in the cache by
// the link's store queue while the next frame is read; shorter ones at once,
// which costs less than waking the queue's thread.
constexpr size_t kStoreLaterBytes = size_t{256} << 10;

// The cache stores of a tile's received slices, whose bytes lie in the
// link's frame buffer.
void storeSlices(ControlLink& link, std::vector<SliceStoreQueue::Store> stores) {
  size_t bytes = 0;
  for (const SliceStoreQueue::Store& store : stores) bytes += store.bytes.size();
  // The link's second frame buffer, the first time, is empty: a spare one
  // takes its place after the frame (letLargeFrameBuffersGo).
  if (bytes >= kStoreLaterBytes && link.sliceStores.storeLater(link.frameBuffer, std::move(stores))) {
    return;
  }
  for (const SliceStoreQueue::Store& store : stores) {
    sliceCache().putCachedSlice(store.key, store.hash, store.bytes);
  }
}

}  // namespace

bool handleTile(ControlLink& link, ByteView payload) {
  if (link.dieAfter >= 0 && link.tilesReceived >= link.dieAfter) {
    logInfoFormat("otd: dropping the connection on tile %lld, after %lld (OT_PAR_DIE_AFTER)",
                  static_cast<long long>(link.tilesReceived + 1),
                  static_cast<long long>(link.tilesReceived));
    closeStream(link.stream);
    return false;
  }
  ++link.tilesReceived;  // refused and missed tiles count too
  Tile tile = readTile(payload);
  if (!tile.slices || !rangeFitsBlock(link, tile)) {
    logInfo(kSlicesDoNotFit);
    return false;
  }
  std::vector<SliceStoreQueue::Store> stores;
  Decoded<TileSlices> slices =
      readTileSlices(*link.block, link.sourceFnv, tile.slices, link.counters, sliceCache(), &stores);
  storeSlices(link, std::move(stores));
  if (!slices) {
    logInfo(kSlicesDoNotFit);
    return false;
  }
  // A miss beats a refusal: the program sends the tile again in full.
  if (slices->miss) return queueResult(link, doneMissPayload(tile.index));

  const int64_t sliced = tileSlicedBytes(*link.layout, tile.hi - tile.lo);
  if (sliced > 0) {
    const int64_t tilesOut = int64_t{link.inFlight} + static_cast<int64_t>(link.pending.size());
    const int64_t inFlightBytes = saturatingMul(sliced, saturatingAdd(tilesOut, 1));
    int64_t free = 0;
    if (!deviceMemoryFits(*link.blockWorker, inFlightBytes, free)) {
      logInfoFormat("otd: %s: tile %lld refused: %lld MB in flight would not fit %lld MB free",
                    link.blockName().c_str(), static_cast<long long>(tile.index),
                    static_cast<long long>(inFlightBytes >> 20),
                    static_cast<long long>(free >> 20));
      return queueResult(link, doneRefusedPayload(tile.index));
    }
  }
  link.pending.push_back(std::make_shared<ParTile>(tile.index, tile.lo, tile.hi));
  return true;
}

void reportBlockCache(const ControlLink& link) {
  const BlockCacheCounters& c = link.counters;
  if (c.cacheSlices <= 0 && c.receivedBytes <= 0) return;
  logInfoFormat("otd: %s: %lld slice(s) from the cache (%lld KB), %lld KB received; cache holds "
                "%lld MB of %lld",
                link.blockName().c_str(), static_cast<long long>(c.cacheSlices),
                static_cast<long long>(c.cacheBytes >> 10),
                static_cast<long long>(c.receivedBytes >> 10),
                static_cast<long long>(sliceCache().heldBytes() >> 20),
                static_cast<long long>(sliceCache().capacity() >> 20));
}

bool handleFinish(ControlLink& link) {
  bool goesOn = true;
  if (link.runsBlock()) {
    reportBlockCache(link);
    goesOn = finishRunningBlock(link);
  }
  releaseGpus(link.state, link.connectionNumber);  // whether or not a block ran
  return goesOn;
}

}  // namespace ot
