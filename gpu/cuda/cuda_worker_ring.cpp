// ParCudaWorker: the ring of three tiles in flight. A tile's uploads run on
// its slot's copy stream, its kernel on the worker's one kernel stream (so
// kernels run in issue order), its downloads on the slot's stream again;
// three events per slot order the two streams. Tiles complete oldest first.
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_worker.h"
#include "par/written_slices.h"
#include "runtime/base/clock.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"
#include "runtime/base/saturating.h"

namespace ot {

using namespace cuda;

namespace {

constexpr unsigned kThreadsPerBlock = 256;

// A write-only global of stride 1 is written whole by the kernel, so its
// slices are never sent to the device.
bool sendsNothing(const CudaBindingView& b) { return b.global && b.writeOnly && b.stride == 1; }

// Bytes a tile's slice of binding b sends to the device.
int64_t uploadedBytes(const CudaBindingView& b, const CudaSlice& slice) {
  return sendsNothing(b) ? 0 : slice.bytes;
}

}  // namespace

bool ParCudaWorker::tileFits(const ParTile& tile) const {
  // An empty, inverted or oversized tile, or one outside the block, would
  // launch nothing or run past the slot's buffers.
  int64_t items;
  return tile.lo >= 0 && tile.hi > tile.lo && tile.hi <= blockItems_ &&
         !__builtin_sub_overflow(tile.hi, tile.lo, &items) && items <= tileItems_;
}

bool ParCudaWorker::writesPinnedBinding(bool writeOnlyCounts) const {
  if (!layout_ || block_ == nullptr) return false;
  for (uint32_t k = 0; k < slicedCount_; ++k) {
    CudaBindingView b = cudaBindingAt(*layout_, nullptr, k);
    if (!slicePinned_[k] || b.readOnly) continue;
    const bool writeOnly =
        b.global ? b.writeOnly : block_->arrayWriteOnly(static_cast<uint32_t>(layout_->arrayId[k]));
    if (writeOnlyCounts || !writeOnly) return true;
  }
  return false;
}

bool ParCudaWorker::slotWorkFinished(int s, bool doneRecorded) const {
  const CudaEntryPoints& e = cudaWorkerApi();
  return (doneRecorded && e.eventSynchronize(doneEvents_[s]) == kCudaSuccess) ||
         e.streamSynchronize(slotStreams_[s]) == kCudaSuccess ||
         e.ctxSynchronize() == kCudaSuccess;
}

void ParCudaWorker::loseDevice(ParTile* refused) {
  if (!lost_.exchange(true, std::memory_order_acq_rel)) {
    logError("par: a CUDA tile failed on " + name_);
  }
  // No tile leaves the worker while its device work may still run: after a
  // failure that is not sticky (a copy, an event or a buffer that failed in
  // issueTile) the earlier tiles' copies and kernels still run, and on
  // pinned memory they would write the program's arrays after the tile ran
  // elsewhere, over what the program wrote since. A tile whose work is
  // known to be over is finished, as pollTile would have found it; the
  // others are handed back, marked where that work may still write.
  const bool current = makeCurrent();
  const bool pinnedWrites = writesPinned();
  bool mayStillWrite = false;
  while (inFlight_ > 0) {
    const int s = oldestSlot_;
    if (slotTiles_[s] && current && slotWorkFinished(s, true)) {
      std::shared_ptr<ParTile> finished = completeCudaTile(s);
      if (finished) finishedAfterLoss_.push_back(std::move(finished));
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(slotLocks_[s]);
      if (slotTiles_[s]) {
        slotTiles_[s]->inPlace = pinnedWrites;
        mayStillWrite = mayStillWrite || pinnedWrites;
        orphans_.push_back(std::move(slotTiles_[s]));
      }
      slotTiles_[s] = nullptr;
    }
    oldestSlot_ = (s + 1) % kCudaRingSlots;
    --inFlight_;
  }
  // What a refused tile queued before its failure (its downloads write
  // pinned arrays too) ends before the driver runs that tile elsewhere; it
  // may have failed before its done event was recorded.
  if (refused != nullptr && !(current && slotWorkFinished(nextSlot_, false))) {
    refused->inPlace = pinnedWrites;
    mayStillWrite = mayStillWrite || pinnedWrites;
  }
  if (mayStillWrite) {
    logError("par: " + name_ +
             " was lost with work it could not wait for; the program's memory may still be "
             "written, so the block fails");
  }
}

ParTiles ParCudaWorker::takeOrphanTiles() { return std::exchange(orphans_, {}); }

// A tile whose slice of a written binding overlaps that of a tile in flight
// must wait for it (par/written_slices.h): its upload would send the host's
// bytes from before the other tile wrote them, and its whole slice, copied
// back later, would put them over what the other tile wrote.
bool ParCudaWorker::overlapsWrittenInFlight(const ParTile& tile) const {
  for (int32_t j = 0; j < inFlight_; ++j) {
    const ParTile* other = slotTiles_[(oldestSlot_ + j) % kCudaRingSlots].get();
    if (other != nullptr && writtenSlicesOverlap(*layout_, tile, *other)) return true;
  }
  return false;
}

bool ParCudaWorker::issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block,
                              SourceView /*text*/, ParLayout* /*layout*/) {
  if (inFlight_ >= kCudaRingSlots || !layout_ || isLost() || !tileFits(*tile) ||
      overlapsWrittenInFlight(*tile)) {
    return false;
  }
  if (!makeCurrent()) {
    loseDevice();  // nothing of this tile is queued
    return false;
  }
  const int s = nextSlot_;
  slotTakenMicros_[s] = monotonicMicros();
  const uint8_t* args = block.argsBase();
  ParLayout& l = *layout_;
  const int64_t lo = tile->lo;
  const int64_t hi = tile->hi;
  setLaunchGeometry(l, lo, hi);
  slotRange_[s] = {lo, hi, l.itemsPerThread};

  // What this tile moves, so the slot's buffers can be checked (and grown)
  // before anything is queued.
  std::array<CudaSlice, kCudaMaxBindings> slices{};
  int64_t uploadNeed = 0;
  int64_t downloadNeed = 0;
  bool sized = true;
  for (uint32_t k = 0; k < slicedCount_; ++k) {
    CudaBindingView b = cudaBindingAt(l, args, k);
    if (!b.sliced || sliceUnchanged_[k]) continue;
    slices[k] = cudaTileSlice(b, lo, hi);
    if (slicePinned_[k]) continue;
    sized &= addTo(uploadNeed, uploadedBytes(b, slices[k]));
    if (!b.readOnly) sized &= addTo(downloadNeed, slices[k].bytes);
  }
  std::array<int64_t, kParLayoutSlots> partialBytes{};
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    int64_t groupBytes;
    sized &= !__builtin_mul_overflow(l.partialSets, l.reductionStride[r], &partialBytes[r]) &&
             !__builtin_mul_overflow(l.groups, l.reductionStride[r], &groupBytes) &&
             addTo(downloadNeed, partialBytes[r]);
    if (sized &&
        !ensureCudaBuffer(slotPartialBuffers_[s][r], slotPartialBufferBytes_[s][r], groupBytes)) {
      loseDevice();
      return false;
    }
  }
  if (!sized) return false;  // never: prepareBlock bounded what a tile can move
  // The slot is free (its last tile completed), so its buffers may grow
  // for a tile whose launch needs more than the full tile's did.
  bool grown = (uploadNeed == 0 || ensureStagingBuffer(s, Direction::kUpload, uploadNeed)) &&
               (downloadNeed == 0 || ensureStagingBuffer(s, Direction::kDownload, downloadNeed));
  for (uint32_t k = 0; k < slicedCount_ && grown; ++k) {
    if (slices[k].bytes > slotSliceBufferBytes_[s][k]) {
      grown =
          ensureCudaBuffer(slotSliceBuffers_[s][k], slotSliceBufferBytes_[s][k], slices[k].bytes);
    }
  }
  if (!grown) {
    loseDevice();
    return false;
  }

  // Uploads on the slot's stream: pinned slices straight from the host
  // array, the others through the slot's staging buffer.
  const CudaEntryPoints& e = cudaWorkerApi();
  CUstream copies = slotStreams_[s];
  bool ok = true;
  int64_t offset = 0;
  for (uint32_t k = 0; k < slicedCount_; ++k) {
    const uint32_t p = k + 2;
    CudaBindingView b = cudaBindingAt(l, args, k);
    if (!b.sliced || sliceUnchanged_[k]) {
      slotParams_[s][p] = argBuffers_[p];
      continue;
    }
    const CudaSlice& slice = slices[k];
    const int64_t bytes = uploadedBytes(b, slice);
    const auto host = reinterpret_cast<const void*>(slice.host);
    if (bytes > 0 && slicePinned_[k]) {
      if (e.memcpyHtoDAsync(slotSliceBuffers_[s][k], host, static_cast<size_t>(bytes), copies) !=
          kCudaSuccess) {
        ok = false;
      }
    } else if (bytes > 0) {
      uint8_t* staged = uploadStaging_[s] + offset;
      std::memcpy(staged, host, static_cast<size_t>(bytes));
      if (e.memcpyHtoDAsync(slotSliceBuffers_[s][k], staged, static_cast<size_t>(bytes), copies) !=
          kCudaSuccess) {
        ok = false;
      }
      offset += bytes;
    }
    // The kernel indexes the slice by the binding's own element numbers.
    slotParams_[s][p] = slotSliceBuffers_[s][k] -
                        static_cast<uint64_t>(slice.first) * static_cast<uint64_t>(b.elemSize);
  }
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    slotParams_[s][2 + slicedCount_ + r] = slotPartialBuffers_[s][r];
  }
  if (!ok || e.eventRecord(uploadEvents_[s], copies) != kCudaSuccess ||
      e.streamWaitEvent(mainStream_, uploadEvents_[s], 0) != kCudaSuccess) {
    loseDevice(tile.get());
    return false;
  }

  for (uint32_t q = 0; q < paramCount_; ++q) slotParamPointers_[s][q] = &slotParams_[s][q];
  slotParamPointers_[s][0] = argsCopy_.data();
  slotParamPointers_[s][1] = slotRange_[s].data();
  const auto grid = static_cast<unsigned>((l.threads + kThreadsPerBlock - 1) / kThreadsPerBlock);
  if (e.launchKernel(kernel_, grid, 1, 1, kThreadsPerBlock, 1, 1, 0, mainStream_,
                     slotParamPointers_[s].data(), nullptr) != kCudaSuccess) {
    loseDevice(tile.get());
    return false;
  }
  slotLaunchedMicros_[s] = monotonicMicros();
  if (e.eventRecord(kernelEvents_[s], mainStream_) != kCudaSuccess ||
      e.streamWaitEvent(copies, kernelEvents_[s], 0) != kCudaSuccess) {
    loseDevice(tile.get());
    return false;
  }

  // Downloads on the slot's stream: written slices, then the partials.
  offset = 0;
  for (uint32_t k = 0; k < slicedCount_; ++k) {
    CudaBindingView b = cudaBindingAt(l, args, k);
    if (!b.sliced || b.readOnly || slices[k].bytes == 0) continue;
    void* target = reinterpret_cast<void*>(slices[k].host);
    if (!slicePinned_[k]) {
      target = downloadStaging_[s] + offset;
      offset += slices[k].bytes;
    }
    if (e.memcpyDtoHAsync(target, slotSliceBuffers_[s][k], static_cast<size_t>(slices[k].bytes),
                          copies) != kCudaSuccess) {
      ok = false;
    }
  }
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    // A reduction of zero-byte values hands back nothing, as an empty slice.
    if (partialBytes[r] > 0 &&
        e.memcpyDtoHAsync(downloadStaging_[s] + offset, slotPartialBuffers_[s][r],
                          static_cast<size_t>(partialBytes[r]), copies) != kCudaSuccess) {
      ok = false;
    }
    offset += partialBytes[r];
  }
  if (!ok || e.eventRecord(doneEvents_[s], copies) != kCudaSuccess) {
    loseDevice(tile.get());
    return false;
  }

  {
    std::lock_guard<std::mutex> hold(slotLocks_[s]);
    slotTiles_[s] = tile;
  }
  slotIssuedMicros_[s] = monotonicMicros();
  tile->worker = shared_from_this();
  nextSlot_ = (s + 1) % kCudaRingSlots;
  ++inFlight_;
  return true;
}

std::shared_ptr<ParTile> ParCudaWorker::completeCudaTile(int s) {
  std::shared_ptr<ParTile> tile = slotTiles_[s];
  ParLayout& l = *layout_;
  const uint8_t* args = block_->argsBase();
  // Slices that were not pinned wait in the staging buffer, in binding
  // order, and the partials after them; pinned ones were written in place by
  // their download. The reductions are taken first: a tile handed back for
  // want of a clone to merge them into has written no staged slice.
  auto eachStagedSlice = [&](auto&& use) {
    int64_t offset = 0;
    for (uint32_t k = 0; k < slicedCount_; ++k) {
      CudaBindingView b = cudaBindingAt(l, args, k);
      if (!b.sliced || b.readOnly) continue;
      CudaSlice slice = cudaTileSlice(b, tile->lo, tile->hi);
      if (slicePinned_[k] || slice.bytes == 0) continue;
      if (offset + slice.bytes > downloadStagingBytes_[s]) break;  // never: issueTile sized it
      use(slice, downloadStaging_[s] + offset);
      offset += slice.bytes;
    }
    return offset;
  };
  const int64_t slicesEnd = eachStagedSlice([](const CudaSlice&, const uint8_t*) {});
  if (l.reductionCount > 0) {
    // Another tile may have set the geometry since.
    setLaunchGeometry(l, tile->lo, tile->hi);
    std::array<std::span<const uint8_t>, kParLayoutSlots> partials{};
    std::vector<uint8_t> raw;
    int64_t offset = slicesEnd;
    for (uint32_t r = 0; r < l.reductionCount; ++r) {
      const auto bytes = static_cast<size_t>(l.partialSets * l.reductionStride[r]);
      if (offset + static_cast<int64_t>(bytes) > downloadStagingBytes_[s]) break;
      partials[r] = {downloadStaging_[s] + offset, bytes};
      raw.insert(raw.end(), partials[r].begin(), partials[r].end());
      offset += static_cast<int64_t>(bytes);
    }
    if (block_->defersReduction()) {
      tile->partials = std::move(raw);
    } else if (!(tile->result = tileReductionResult(
                     l, *block_, std::span(partials.data(), l.reductionCount), l.partialSets))) {
      handBackUnmerged(s);
      return nullptr;
    }
  }
  eachStagedSlice([](const CudaSlice& slice, const uint8_t* staged) {
    std::memcpy(reinterpret_cast<void*>(slice.host), staged, static_cast<size_t>(slice.bytes));
  });
  const int64_t now = monotonicMicros();
  tile->done = true;
  tile->micros = now - slotIssuedMicros_[s];
  {
    std::lock_guard<std::mutex> hold(slotLocks_[s]);
    slotTiles_[s] = nullptr;
  }
  oldestSlot_ = (s + 1) % kCudaRingSlots;
  --inFlight_;
  if (environmentVariable("OT_PAR_REPORT") == "2") {
    char range[96];
    std::snprintf(range, sizeof range, "par: tile %lld [%lld, %lld) on ",
                  static_cast<long long>(tile->index), static_cast<long long>(tile->lo),
                  static_cast<long long>(tile->hi));
    char figures[96];
    std::snprintf(figures, sizeof figures, ": issue %lld us, done %lld us after taking it",
                  static_cast<long long>(slotLaunchedMicros_[s] - slotTakenMicros_[s]),
                  static_cast<long long>(now - slotTakenMicros_[s]));
    logInfo(range + name_ + figures);
  }
  return tile;
}

// The oldest tile finished, but its reductions had no clone to go into: it
// goes back to the program, unfinished. Its staged slices were not written;
// a pinned array it changed in place while also reading it would have the
// tile applied twice if it ran again, so such a tile comes back marked
// inPlace for the block to fail.
void ParCudaWorker::handBackUnmerged(int s) {
  std::shared_ptr<ParTile> tile;
  {
    std::lock_guard<std::mutex> hold(slotLocks_[s]);
    tile = std::move(slotTiles_[s]);
    slotTiles_[s] = nullptr;
  }
  tile->inPlace = readsAndWritesPinned();
  logTileHandedBackUnmerged(*tile, name_);
  orphans_.push_back(std::move(tile));
  oldestSlot_ = (s + 1) % kCudaRingSlots;
  --inFlight_;
}

std::shared_ptr<ParTile> ParCudaWorker::pollTile() {
  if (!finishedAfterLoss_.empty()) {
    std::shared_ptr<ParTile> tile = finishedAfterLoss_.front();
    finishedAfterLoss_.erase(finishedAfterLoss_.begin());
    return tile;
  }
  if (inFlight_ == 0 || !layout_) return nullptr;
  if (!makeCurrent()) {
    loseDevice();
    return nullptr;
  }
  const int s = oldestSlot_;
  const CUresult result = cudaWorkerApi().eventQuery(doneEvents_[s]);
  if (result == kCudaSuccess) return completeCudaTile(s);
  // Anything but "still running" is a device error, and CUDA's are sticky.
  if (result != kCudaErrorNotReady) loseDevice();
  return nullptr;
}

bool ParCudaWorker::waitTile(const ParTile& tile) {
  for (int s = 0; s < kCudaRingSlots; ++s) {
    std::lock_guard<std::mutex> hold(slotLocks_[s]);
    if (slotTiles_[s].get() != &tile) continue;
    // A failure, the wait's or the context's, shows in the driver's next poll.
    if (makeCurrent()) cudaWorkerApi().eventSynchronize(doneEvents_[s]);
    return true;
  }
  return false;
}

void ParCudaWorker::drain() {
  if (inFlight_ == 0 || !layout_) return;
  if (!makeCurrent()) {
    loseDevice();
    return;
  }
  while (inFlight_ > 0) {
    const int s = oldestSlot_;
    if (cudaWorkerApi().eventSynchronize(doneEvents_[s]) == kCudaSuccess) {
      completeCudaTile(s);  // finished, and dropped: nobody receives it
    } else {
      loseDevice();
    }
  }
}

}  // namespace ot
