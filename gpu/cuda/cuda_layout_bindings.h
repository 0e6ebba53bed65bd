// A CUDA layout's bindings (its arrays in layout order, then its named
// globals), their tile slices, and the rules of the asynchronous tile path:
// which layouts it runs and how many bytes a tile moves. Pure functions of
// their arguments (cudaAsyncEligible also reads the finished CUDA binding):
// any thread. All arithmetic on header values saturates, so hostile headers
// give clamped sizes, never wrapped ones.
#pragma once

#include <cstdint>

#include "par/layout.h"

namespace ot {

inline constexpr uint32_t kCudaMaxBindings = 2 * kParLayoutSlots;

// Binding k of a layout, as the worker moves it.
struct CudaBindingView {
  uint64_t host = 0;  // the program's address (array: read from the record)
  int64_t bytes = 0;  // whole size
  int64_t elemSize = 1;
  bool readOnly = false;
  bool writeOnly = false;  // named globals only
  bool global = false;
  bool sliced = false;  // has a footprint: item i reaches [stride i + begin, stride i + end)
  int64_t stride = 0;
  int64_t begin = 0;
  int64_t end = 0;
};

// A tile's slice of one binding: elements [first, first + bytes / elemSize).
struct CudaSlice {
  int64_t first = 0;  // element
  int64_t bytes = 0;  // 0 for an empty slice
  uint64_t host = 0;  // the binding's host address + first x elemSize
};

uint32_t cudaBindingCount(const ParLayout& layout);

// Binding k (< cudaBindingCount). An array's address is the pointer stored
// in `record` at its arrayPtrOffset, which buildLayout placed inside the
// record; a null record gives address 0.
CudaBindingView cudaBindingAt(const ParLayout& layout, const uint8_t* record, uint32_t k);

// Items [lo, hi): the elements tileElements (par/tile_slice.h) gives, at
// `first` even when empty; an inverted or empty range is an empty slice.
CudaSlice cudaTileSlice(const CudaBindingView& binding, int64_t lo, int64_t hi);

// Device bytes a binding's slice of a tile of n items can need:
// elemSize x (stride x n + end - begin), clamped to [0, bytes].
int64_t cudaSliceBufferBytes(const CudaBindingView& binding, int64_t n);

// What the asynchronous path asks of a layout: byval, and every sliced
// binding with stride >= 1, elemSize >= 1 and end >= begin; every binding
// that is written must be sliced (only slices come back).
bool cudaLayoutEligible(const ParLayout& layout);

// cudaLayoutEligible, on a binding whose driver has every async entry.
bool cudaAsyncEligible(const ParLayout& layout);

// Bytes a tile of n items moves: over the sliced bindings, factor x
// (stride x n + end - begin) x elemSize with factor 1 for read-only ones and
// write-only globals of stride 1, else 2. Saturating.
int64_t cudaTileBytes(const ParLayout& layout, int64_t n);

}  // namespace ot
