// ParCudaWorker: preparing and ending a block, and the device's memory.
#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_pinning.h"
#include "gpu/cuda/cuda_worker.h"
#include "par/host_array/host_array_resident.h"
#include "par/host_array/host_array_version.h"
#include "runtime/base/saturating.h"

namespace ot {

using namespace cuda;

bool ParCudaWorker::prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                                 int64_t tileItems) {
  // A block needs a layout to size its tiles, and tiles of at least one item.
  if (layout == nullptr || !ready_ || isLost() || tileItems < 1) return false;
  fetchBackBlockArrays(block.argsBase(), *layout);
  if (!makeCurrent()) return false;
  std::optional<SourceView> section = pickSource(text);
  if (!section) return false;
  block_ = &block;
  layout_ = buildLayout(block, *section, 0, layout->items, layout->rangeLo, layout->rangeHi);
  // The layout must be one the asynchronous path runs (a written binding
  // that is not sliced would never come back), and the block's reductions
  // must have somewhere to go.
  if (!layout_ || !cudaAsyncEligible(*layout_) || !reductionsFold(block, *layout_)) {
    layout_.reset();
    return false;
  }
  blockItems_ = layout->items;
  tileItems_ = tileItems;
  const int32_t slot = moduleFor(*section);
  if (slot < 0) {
    layout_.reset();  // no tile may be issued against a kernel that did not load
    kernel_ = nullptr;
    return false;
  }
  // The running block's module stays loaded until the block ends.
  modules_.release(kernelSlot_);
  modules_.hold(slot);
  kernelSlot_ = slot;
  kernel_ = modules_.value(slot).function;
  const ParLayout& l = *layout_;
  argsCopy_.assign(block.argsBase(), block.argsBase() + l.argsSize);
  hasArgsCopy_ = true;
  noteBlockWrites(block.argsBase(), l);

  const uint32_t bindings = cudaBindingCount(l);
  bool ok = true;
  for (uint32_t k = 0; k < bindings; ++k) {
    CudaBindingView b = cudaBindingAt(l, block.argsBase(), k);
    if (!b.sliced) ok &= uploadArgument(k + 2, b.host, b.bytes);
  }
  paramCount_ = 2 + bindings + l.reductionCount;
  setLaunchGeometry(*layout_, 0, tileItems);

  uint64_t total = 0;
  uint64_t free = 0;
  deviceMemory(total, free);
  int64_t budget = static_cast<int64_t>(free >> 2);
  int64_t uploadTotal = 0;
  int64_t downloadTotal = 0;
  for (uint32_t k = 0; k < bindings; ++k) {
    sliceBytes_[k] = 0;
    slicePinned_[k] = false;
    sliceUnchanged_[k] = false;
    CudaBindingView b = cudaBindingAt(l, block.argsBase(), k);
    if (!b.sliced) continue;
    if (b.readOnly && cudaSlotUnchanged(k, b.host, b.bytes, budget)) {
      sliceUnchanged_[k] = true;
      ok &= uploadArgument(k + 2, b.host, b.bytes);
      continue;
    }
    sliceBytes_[k] = cudaSliceBufferBytes(b, tileItems);
    slicePinned_[k] = pinHostRange(reinterpret_cast<const void*>(b.host), b.bytes);
    if (slicePinned_[k]) continue;
    ok &= addTo(uploadTotal, sliceBytes_[k]);
    if (!b.readOnly) ok &= addTo(downloadTotal, sliceBytes_[k]);
  }
  slicedCount_ = bindings;
  // What any tile of at most tileItems items can move (its slices never
  // exceed their bindings, its partial sets never its items) must be
  // countable, so that no tile's sizes overflow.
  int64_t tileBound = 0;
  for (uint32_t k = 0; k < bindings; ++k)
    ok &= addTo(tileBound, cudaBindingAt(l, nullptr, k).bytes);
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    int64_t partials;
    ok &= !__builtin_mul_overflow(l.reductionStride[r], tileItems, &partials) &&
          addTo(tileBound, partials) &&
          !__builtin_mul_overflow(l.reductionStride[r], l.partialSets, &partials) &&
          addTo(downloadTotal, partials);
  }
  for (int s = 0; s < kCudaRingSlots && ok; ++s) {
    for (uint32_t k = 0; k < slicedCount_; ++k) {
      if (sliceBytes_[k] > 0) {
        ok &=
            ensureCudaBuffer(slotSliceBuffers_[s][k], slotSliceBufferBytes_[s][k], sliceBytes_[k]);
      }
    }
    for (uint32_t r = 0; r < l.reductionCount; ++r) {
      int64_t partials;
      ok &= !__builtin_mul_overflow(l.groups, l.reductionStride[r], &partials) &&
            ensureCudaBuffer(slotPartialBuffers_[s][r], slotPartialBufferBytes_[s][r], partials);
    }
    if (uploadTotal > 0) {
      ok &= ensureStagingBuffer(s, Direction::kUpload, uploadTotal) != nullptr;
    }
    if (downloadTotal > 0) {
      ok &= ensureStagingBuffer(s, Direction::kDownload, downloadTotal) != nullptr;
    }
  }
  // The driver drained the previous block: its tiles are only references.
  for (int s = 0; s < kCudaRingSlots; ++s) {
    std::lock_guard<std::mutex> hold(slotLocks_[s]);
    slotTiles_[s] = nullptr;
  }
  nextSlot_ = oldestSlot_ = inFlight_ = 0;
  if (!ok) endBlock();
  return ok;
}

bool ParCudaWorker::reductionsFold(const ParChunk& block, const ParLayout& layout) {
  return layout.reductionCount == 0 || block.defersReduction() || block.clone() != nullptr;
}

void ParCudaWorker::endBlock() {
  if (hasArgsCopy_ && layout_) noteBlockWrites(argsCopy_.data(), *layout_);
  argsCopy_.clear();
  hasArgsCopy_ = false;
  block_ = nullptr;
  layout_.reset();
  finishedAfterLoss_.clear();
  modules_.release(kernelSlot_);
  kernelSlot_ = -1;
}

void ParCudaWorker::deviceMemory(uint64_t& total, uint64_t& free) {
  total = 0;
  free = 0;
  if (cudaWorkerApi().memGetInfo == nullptr || context_ == nullptr || !makeCurrent()) return;
  size_t freeBytes = 0;
  size_t totalBytes = 0;
  if (cudaWorkerApi().memGetInfo(&freeBytes, &totalBytes) != kCudaSuccess) return;
  total = totalBytes;
  free = freeBytes;
}

}  // namespace ot
