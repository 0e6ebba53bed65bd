#include "gpu/cuda/cuda_layout_bindings.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "gpu/cuda/cuda_binding.h"
#include "par/tile_slice.h"

namespace ot {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t satAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return a < 0 ? kMin : kMax;
}

int64_t satSub(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return a < 0 ? kMin : kMax;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? kMin : kMax;
}

// stride x n + end - begin elements: what one binding's footprint spans for
// n items.
int64_t spanElements(const CudaBindingView& b, int64_t n) {
  return satAdd(satMul(b.stride, n), satSub(b.end, b.begin));
}

}  // namespace

uint32_t cudaBindingCount(const ParLayout& layout) {
  return layout.arrayCount + layout.globalCount;
}

CudaBindingView cudaBindingAt(const ParLayout& l, const uint8_t* record, uint32_t k) {
  CudaBindingView b;
  if (k < l.arrayCount) {
    if (record != nullptr) std::memcpy(&b.host, record + l.arrayPtrOffset[k], sizeof b.host);
    b.bytes = l.arrayBytes[k];
    b.elemSize = l.arrayElemSize[k];
    b.readOnly = l.arrayReadOnly[k];
    b.sliced = l.arrayHasFootprint[k];
    b.stride = l.arrayStride[k];
    b.begin = l.arrayBegin[k];
    b.end = l.arrayEnd[k];
    return b;
  }
  const uint32_t g = k - l.arrayCount;
  b.global = true;
  b.host = l.globalAddress[g];
  b.bytes = l.globalBytes[g];
  b.elemSize = l.globalElemSize[g];
  b.readOnly = l.globalReadOnly[g];
  b.writeOnly = l.globalWriteOnly[g];
  b.sliced = l.globalHasFootprint[g];
  b.stride = l.globalStride[g];
  b.begin = l.globalBegin[g];
  b.end = l.globalEnd[g];
  return b;
}

CudaSlice cudaTileSlice(const CudaBindingView& b, int64_t lo, int64_t hi) {
  CudaSlice slice;
  if (b.elemSize < 1 || b.bytes < 1) return slice;
  TileElements elements = tileElements({b.bytes, b.elemSize, b.stride, b.begin, b.end}, lo, hi);
  slice.first = elements.first;
  slice.host = b.host + static_cast<uint64_t>(elements.first) * static_cast<uint64_t>(b.elemSize);
  slice.bytes = elements.count() * b.elemSize;  // <= count x elemSize
  return slice;
}

int64_t cudaSliceBufferBytes(const CudaBindingView& b, int64_t n) {
  return std::clamp<int64_t>(satMul(spanElements(b, n), b.elemSize), 0,
                             std::max<int64_t>(b.bytes, 0));
}

bool cudaLayoutEligible(const ParLayout& l) {
  if (!l.byval) return false;
  for (uint32_t k = 0; k < cudaBindingCount(l); ++k) {
    CudaBindingView b = cudaBindingAt(l, nullptr, k);
    if (b.sliced && (b.stride < 1 || b.elemSize < 1 || b.end < b.begin)) return false;
    if (!b.readOnly && !b.sliced) return false;
  }
  return true;
}

bool cudaAsyncEligible(const ParLayout& layout) {
  return cudaBinding().state.load(std::memory_order_acquire) == kCudaReady &&
         cudaBinding().asyncReady && cudaLayoutEligible(layout);
}

int64_t cudaTileBytes(const ParLayout& l, int64_t n) {
  int64_t total = 0;
  for (uint32_t k = 0; k < cudaBindingCount(l); ++k) {
    CudaBindingView b = cudaBindingAt(l, nullptr, k);
    if (!b.sliced) continue;
    const bool once = b.readOnly || (b.writeOnly && b.stride == 1);
    total = satAdd(total, satMul(satMul(spanElements(b, n), b.elemSize), once ? 1 : 2));
  }
  return total;
}

}  // namespace ot
