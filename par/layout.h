// A block's layout for one GPU version and item range (ParLayout), parsed
// from that version's header line by buildLayout, and what works on it.
// No locks: a layout is built by one thread and then only read, except the
// launch geometry and threadCap, which its one worker or connection sets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "par/chunk.h"
#include "par/decimal.h"  // parseDecimal, parseSignedDecimal: the numbers of header tokens

namespace ot {

// Arrays, globals, reductions and arr tokens a layout holds at most.
inline constexpr uint32_t kParLayoutSlots = 16;
// Bytes a global's name keeps (a longer name is cut).
inline constexpr size_t kParGlobalNameMax = 63;

struct ParLayout {
  template <class T>
  using Slots = std::array<T, kParLayoutSlots>;

  int64_t argsSize = 0;             // bytes of the argument record the kernel sees
  Slots<int64_t> arrayPtrOffset{};  // where the array's 64-bit address lies in the record
  Slots<int64_t> arrayBytes{};      // the array's size as the layout uses it
  Slots<int64_t> arrayId{};
  Slots<int64_t> arrayElemSize{};   // bytes per element, at least 1
  Slots<int64_t> globalElemSize{};  // bytes per element of a named global, at least 1
  uint32_t arrayCount = 0;
  Slots<std::string> globalName{};  // at most kParGlobalNameMax bytes
  Slots<uint64_t> globalAddress{};  // host address
  Slots<int64_t> globalBytes{};
  Slots<bool> globalReadOnly{};
  Slots<bool> arrayReadOnly{};
  Slots<bool> arrayWrittenWhole{};  // the range writes all of it: old contents need not be sent
  Slots<bool> arrayHasFootprint{};  // item i reaches [stride*i + begin, stride*i + end)
  Slots<int64_t> arrayStride{};
  Slots<int64_t> arrayBegin{};
  Slots<int64_t> arrayEnd{};
  Slots<bool> arrayWhole{};         // size may come from the footprint when the block has none
  Slots<uint64_t> arrayRowDivisor{};   // read from the record ("fpr=")
  Slots<uint64_t> arrayRowElements{};  // read from the record ("fpr=")
  int64_t rangeLo = 0;              // range over which array sizes are trimmed
  int64_t rangeHi = 0;
  Slots<bool> globalWriteOnly{};
  Slots<bool> globalHasFootprint{};
  Slots<int64_t> globalStride{};
  Slots<int64_t> globalBegin{};
  Slots<int64_t> globalEnd{};
  uint32_t globalCount = 0;
  Slots<int64_t> reductionOffset{};  // where the value lies in the record
  Slots<int64_t> reductionSize{};
  Slots<int64_t> reductionStride{};  // bytes between partials (default: the size; never less)
  uint32_t reductionCount = 0;
  int64_t items = 0;                 // launch geometry (setLaunchGeometry)
  int64_t itemsPerThread = 0;
  int64_t threads = 0;
  bool devred = false;               // the device reduces within groups of 256 threads
  int64_t groups = 0;
  bool devlast = false;              // the device also folds the groups into one set
  bool goff = false;                 // Vulkan dispatch flag
  bool byval = false;                // CUDA launch flag
  int64_t partialSets = 0;           // partial results per reduction one launch makes
  int64_t ops = 0;                   // operations per item (cost hint)
  bool loop = false;                 // the body loops inside an item
  uint32_t mergeMask = 0;
  int64_t threadCap = 0;             // most threads per launch; 0 = none (Vulkan worker sets it)
  Slots<int64_t> arrFirst{};
  Slots<int64_t> arrSecond{};
  bool arrFlag = false;
  uint32_t arrCount = 0;
  bool pairs = false;                // the header names a pairs parity

  // "<ParLayout>(argsSize, arrayCount, rangeLo, ...)".
  std::string describe() const;
};

// The layout of `block` for the GPU version whose section starts `header`
// (its first line is read), launched over [lo, hi) with array sizes trimmed
// to [rangeLo, rangeHi); none when the block stays on the CPU, after
// reporting why (reportStaysOnCpu).
std::optional<ParLayout> buildLayout(ParChunk& block, SourceView header, int64_t lo, int64_t hi,
                                     int64_t rangeLo, int64_t rangeHi);

// Sets items, itemsPerThread, threads, groups and partialSets for [lo, hi).
// False (and no launch: zero threads) when hi - lo overflows.
bool setLaunchGeometry(ParLayout& layout, int64_t lo, int64_t hi);

// Folds n partial sets into the block through one clone: partials[j] holds
// reduction j's n entries of reductionStride[j] bytes. False, merging
// nothing, when the block makes no clone or a span is too short.
bool mergeReductionPartials(const ParLayout& layout, ParChunk& block,
                            std::span<const std::span<const uint8_t>> partials, int64_t n);

// A tile's result: a new clone of the block with the tile's n partial sets
// folded in (mergeReductionPartials). None when the block makes no clone for
// it or the partials cannot be merged; the tile then has no result to give.
std::shared_ptr<ParChunk> tileReductionResult(const ParLayout& layout, const ParChunk& block,
                                              std::span<const std::span<const uint8_t>> partials,
                                              int64_t n);

// Bytes an item moves through its footprints (saturating).
int64_t bytesPerItem(const ParLayout& layout);
// Bytes one item adds to a tile's slices: the element sizes of the sliced
// arrays and named buffers, a negative size counting as 0, the sum stopping
// at INT64_MAX. What a daemon sizes a tile's device memory by and what a
// program sizes its tiles by.
int64_t slicedBytesPerItem(const ParLayout& layout);
// Every argument array and named buffer is read-only or sliced, so all a
// tile writes is in its result slices: a worker that runs the block on
// copies of its arrays and sends back only its slices loses nothing.
bool resultsAreAllSliced(const ParLayout& layout);
bool isComputeBound(const ParLayout& layout);

// Two of the block's arrays or globals share memory and one is written.
bool arraysOverlap(ParChunk& block, const ParLayout& layout);

// "par: a block stays on the CPU: <reason>" when OT_PAR_REPORT is set.
void reportStaysOnCpu(std::string_view reason);

}  // namespace ot
