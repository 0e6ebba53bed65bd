/*
 * Turns a GPU version's header line into a checked ParLayout and works on the result. buildLayout
 * walks the line through walkHeaderLine, then runs its checks in a fixed order, each only while no
 * earlier one has given a reason; the first reason is logged through reportStaysOnCpu and no
 * layout is returned. checkArrays and sizeArray settle each array's size from the block, its
 * footprint or its row figures, and setLaunchGeometry then splits the items over threads and
 * groups. The remaining functions read a finished layout: they fold reduction partials into the
 * block through a clone, give cost figures and find memory shared between arrays and globals.
 */
#include "par/layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "par/layout_parser.h"
#include "par/layout_reasons.h"
#include "runtime/base/log.h"
#include "runtime/base/printable_text.h"
#include "runtime/base/report.h"
#include "runtime/base/saturating.h"

namespace ot {

namespace {

// Checked 64-bit arithmetic: false when the result does not fit.
bool mul(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Rounds a / b up; every caller passes a >= 0 and b > 0. ceilDiv(10, 4) = 2 + 1 = 3, while
// ceilDiv(8, 4) = 2.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The block's name for a log line: a daemon's blocks are named by their
// programs, so control bytes become '?'.
std::string printableName(ParChunk& block) { return printableText(block.blockName()); }

// [offset, offset + width) lies inside a record of `size` bytes.
bool insideRecord(int64_t offset, int64_t width, int64_t size) {
  int64_t last;
  // The end is computed with overflow checking, so a huge width cannot wrap back inside. With size
  // 16, offset 8 and width 8 fit (last 16), but offset 9 does not.
  return offset >= 0 && width >= 0 && add(offset, width, last) && last <= size;
}

bool fieldsInsideRecord(const ParLayout& l, uint64_t recordReach) {
  // This runs after argsSize < 1 has been rejected, so the cast is of a positive value.
  // recordReach is UINT64_MAX when the parser's offsets overflowed, and that always fails here.
  if (recordReach > static_cast<uint64_t>(l.argsSize)) return false;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    // Each array's slot holds an 8-byte address, which arraysOverlap later reads from the block's
    // record.
    if (!insideRecord(l.arrayPtrOffset[a], 8, l.argsSize)) return false;
  }
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    if (!insideRecord(l.reductionOffset[r], l.reductionSize[r], l.argsSize)) return false;
  }
  return true;
}

// Every reduction's partials are at least as long as its value.
bool partialsHoldTheirValues(const ParLayout& l) {
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    if (l.reductionStride[r] < l.reductionSize[r]) return false;
  }
  return true;
}

// Outcome of one array's sizing step: a reason, or none to go on.
using Reason = std::optional<std::string_view>;

// Trims array a's size to the elements the range [rangeLo, rangeHi) can
// reach, or takes it from the footprint or the record when the block cannot
// size the array and the header says it may (never for a described array).
Reason sizeArray(ParLayout& l, uint32_t a, bool described) {
  // bytes aliases the layout's slot, so every change below becomes the array's final size. It
  // starts as the block's own figure, and the code treats a negative value as not known.
  int64_t& bytes = l.arrayBytes[a];
  const int64_t element = l.arrayElemSize[a];
  // A described block's array sizes are never grown, only trimmed.
  const bool mayGrow = l.arrayWhole[a] && !described;
  // Item i reaches elements [stride*i + begin, stride*i + end), so the range's extremes come from
  // its first and last items, whichever way the stride runs. With stride 2, begin 0, end 2, range
  // [0, 10) and 4-byte elements: lowItem 0, highItem 18, first 0, last 20, reach 80 bytes.
  if (l.arrayHasFootprint[a] && l.rangeHi > l.rangeLo) {
    int64_t lowItem, highItem, first, last;
    if (!mul(l.arrayStride[a], l.rangeLo, lowItem) ||
        !mul(l.arrayStride[a], l.rangeHi - 1, highItem) ||
        !add(std::min(lowItem, highItem), l.arrayBegin[a], first) ||
        !add(std::max(lowItem, highItem), l.arrayEnd[a], last)) {
      return kReasonOverflow;
    }
    // A footprint that starts below 0 or reaches nothing leaves the size as it is.
    if (first >= 0 && last > 0) {
      int64_t reach;
      if (!mul(last, element, reach)) return kReasonOverflow;
      // A larger known size is cut down to the reach; an unknown one takes the reach only when the
      // array may grow.
      if ((bytes < 0 && mayGrow) || bytes > reach) bytes = reach;
    }
  }
  // Without a footprint, a row count sizes the array: rangeHi 10 and divisor 4 give rows 9 / 4 + 1
  // = 3, so 3 * rowElements elements.
  if (!l.arrayHasFootprint[a] && l.arrayRowDivisor[a] > 0 && bytes < 0 && mayGrow &&
      l.rangeHi > l.rangeLo && l.rangeLo >= 0) {
    int64_t rows = (l.rangeHi - 1) / static_cast<int64_t>(l.arrayRowDivisor[a]) + 1;
    int64_t elements;
    if (!mul(rows, static_cast<int64_t>(l.arrayRowElements[a]), elements) ||
        !mul(elements, element, bytes)) {
      return kReasonOverflow;
    }
  }
  // Zero or still negative means no size was found.
  if (bytes < 1) return kReasonArraySizeUnknown;
  return std::nullopt;
}

// The work runs in two passes. The first settles every array's size, so the second can test the
// launch range [lo, hi) against the final sizes.
Reason checkArrays(ParChunk& block, ParLayout& l, int64_t lo, int64_t hi) {
  const bool described = block.hasDescribedArrays();
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    const auto id = static_cast<uint32_t>(l.arrayId[a]);
    if (l.arrayElemSize[a] < 1) return kReasonArrayElementSize;
    // A described block's arrays are known by their 32-bit ids only.
    if (described && (l.arrayId[a] != int64_t{id} ||
                      block.describedArrayPtrOffset(id) != l.arrayPtrOffset[a])) {
      return kReasonArrayNotDescribed;
    }
    if (Reason reason = sizeArray(l, a, described)) return reason;
    // A write-only array written from item 0 to hi is marked whole when hi elements cover its
    // size. For example, hi 100 with 4-byte elements writes 400 bytes, which covers an array of
    // 400.
    if (block.arrayWriteOnly(id) && lo == 0) {
      int64_t written;
      if (!mul(hi, l.arrayElemSize[a], written)) return kReasonOverflow;
      if (written >= l.arrayBytes[a]) {
        l.arrayWrittenWhole[a] = true;
        if (reportsOn()) {
          char line[96];
          std::snprintf(line, sizeof line, "par: %lld bytes written whole on the device, not sent",
                        static_cast<long long>(l.arrayBytes[a]));
          logInfo(line);
        }
      }
    }
  }
  if (lo < hi) {
    for (uint32_t a = 0; a < l.arrayCount; ++a) {
      // Only non-negative strides are tested, since their furthest element comes from item hi - 1.
      // Stride 1, end 1, hi 100 and 4-byte elements reach 400 bytes, which is too far for an array
      // of 396.
      if (!l.arrayHasFootprint[a] || l.arrayStride[a] < 0) continue;
      int64_t lastItem, end, reach;
      if (!mul(l.arrayStride[a], hi - 1, lastItem) || !add(lastItem, l.arrayEnd[a], end) ||
          !mul(end, l.arrayElemSize[a], reach)) {
        return kReasonOverflow;
      }
      if (reach > l.arrayBytes[a]) return kReasonArrayTooShort;
    }
  }
  return std::nullopt;
}

void reportCost(ParChunk& block, const ParLayout& l) {
  // The name goes in whole (a peer's may be long); only the figures are
  // formatted into a buffer.
  char figures[128];
  std::snprintf(figures, sizeof figures, ": cost ops=%lld loop=%lld bytes/item=%lld -> %s",
                static_cast<long long>(l.ops), l.loop ? 1LL : 0LL,
                static_cast<long long>(bytesPerItem(l)),
                isComputeBound(l) ? "compute-bound" : "bandwidth-bound");
  logInfo("par: " + printableName(block) + figures);
}

}  // namespace

std::optional<ParLayout> buildLayout(ParChunk& block, SourceView header, int64_t lo, int64_t hi,
                                     int64_t rangeLo, int64_t rangeHi) {
  // l is a reference into walk, so every check below and the final move work on the same layout.
  HeaderWalk walk = walkHeaderLine(block, headerLine(header));
  ParLayout& l = walk.layout;
  // These are set before checkArrays, because sizeArray trims array sizes to this range.
  l.rangeLo = rangeLo;
  l.rangeHi = rangeHi;
  // A rejection from the walk wins over every later check.
  Reason reason = walk.rejection;
  if (!reason && l.argsSize < 1) reason = kReasonNoHeader;
  if (!reason && l.argsSize > block.argsBytes()) reason = kReasonRecordTooLarge;
  if (!reason && !fieldsInsideRecord(l, walk.recordReach)) reason = kReasonOutsideRecord;
  if (!reason && !partialsHoldTheirValues(l)) reason = kReasonReductionStride;
  if (!reason) reason = checkArrays(block, l, lo, hi);
  if (!reason && !block.acceptsLayout(l)) reason = kReasonNotAsDescribed;
  if (!reason && arraysOverlap(block, l)) reason = kReasonArraysOverlap;
  // Geometry is set last, and only for a layout that passed every other check.
  if (!reason && !setLaunchGeometry(l, lo, hi)) reason = kReasonOverflow;
  if (reason) {
    reportStaysOnCpu(*reason);
    return std::nullopt;
  }
  if (reportsOn()) reportCost(block, l);
  return std::move(walk.layout);
}

bool setLaunchGeometry(ParLayout& l, int64_t lo, int64_t hi) {
  // Zeroed first, so a failed call leaves a launch of no threads.
  l.items = l.itemsPerThread = l.threads = l.groups = l.partialSets = 0;
  int64_t items;
  if (__builtin_sub_overflow(hi, lo, &items)) return false;
  int64_t perThread = 1;
  // Host-merged reductions cost one merge per thread, so they get fewer,
  // longer threads; arr blocks keep a smaller launch.
  const bool hostReduce = l.reductionCount > 0 && !l.devred;
  // The cap is the most threads allowed before items are batched. With a host-merged reduction,
  // 1,000,000 items over 65,536 threads give 16 items per thread and 62,500 threads.
  int64_t cap = hostReduce ? 0x10000 : 0x400000;
  if (l.arrFlag && cap > 0x40000) cap = 0x40000;
  const bool capLoop = l.threadCap > 0 && l.loop;
  // A looping block with a thread cap, a device reduction and goff keeps one item per thread,
  // whatever the count.
  if (!(capLoop && !hostReduce && l.devred && l.goff)) {
    int64_t limit = cap;
    // For a looping block without a host-merged reduction, the thread cap replaces the cap even
    // when it is larger; otherwise it can only lower it.
    if (capLoop && !hostReduce) {
      limit = l.threadCap;
    } else if (l.threadCap > 0 && l.threadCap < cap) {
      limit = l.threadCap;
    }
    if (items > limit) perThread = ceilDiv(items, limit);
  }
  // With pairs, an odd count is raised to the next even one, for example 15 to 16.
  if (l.pairs && perThread % 2 == 1 && !add(perThread, 1, perThread)) return false;
  // A negative item count is clamped to 0, so an empty or reversed range launches no threads.
  const int64_t threads = ceilDiv(std::max<int64_t>(items, 0), perThread);
  l.items = items;
  l.itemsPerThread = perThread;
  l.threads = threads;
  // Under devred, threads form groups of 256, so 1,000 threads make 4 groups; otherwise each
  // thread is its own group.
  l.groups = l.devred ? ceilDiv(threads, 256) : threads;
  // devlast leaves one partial set per launch; otherwise each group leaves one.
  l.partialSets = l.devlast ? 1 : l.groups;
  return true;
}

bool mergeReductionPartials(const ParLayout& l, ParChunk& block,
                            std::span<const std::span<const uint8_t>> partials, int64_t n) {
  // With nothing to fold, the call succeeds without cloning.
  if (l.reductionCount == 0 || n <= 0) return true;
  if (partials.size() < l.reductionCount) return false;
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    int64_t lastEntry, need;
    // Each span must hold n entries: the last entry starts at (n - 1) * stride and needs size
    // bytes. So n 4, stride 16 and size 8 need 56 bytes.
    if (l.reductionStride[r] < 0 || l.reductionSize[r] < 0 ||
        !mul(n - 1, l.reductionStride[r], lastEntry) ||
        !add(lastEntry, l.reductionSize[r], need) ||
        static_cast<uint64_t>(need) > partials[r].size()) {
      return false;
    }
  }
  // One clone is reused for every merge. Only its reduction fields are overwritten between merges;
  // the rest stays as cloned.
  std::shared_ptr<ParChunk> clone = block.clone();
  if (!clone) {
    std::string line = "par: " + printableName(block) +
                       ": reduction partials not merged: the block makes no clone";
    logError(line);
    return false;
  }
  uint8_t* record = clone->argsBase();
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    // Offsets are checked against the clone's own record, because that is where the memcpy writes.
    if (!insideRecord(l.reductionOffset[r], l.reductionSize[r], clone->argsBytes())) return false;
  }
  // Entry i of every reduction is copied in before the i-th merge, so the block sees n merges, one
  // per partial set, in order.
  for (int64_t i = 0; i < n; ++i) {
    for (uint32_t r = 0; r < l.reductionCount; ++r) {
      if (l.reductionSize[r] == 0) continue;  // its partials may be an empty span with no data
      std::memcpy(record + l.reductionOffset[r],
                  partials[r].data() + i * l.reductionStride[r],
                  static_cast<size_t>(l.reductionSize[r]));
    }
    block.merge(*clone);
  }
  return true;
}

std::shared_ptr<ParChunk> tileReductionResult(const ParLayout& l, const ParChunk& block,
                                              std::span<const std::span<const uint8_t>> partials,
                                              int64_t n) {
  // mergeReductionPartials makes its own clone of this one to merge from, so two clones are made
  // and the merges go into result, not block.
  std::shared_ptr<ParChunk> result = block.clone();
  if (!result || !mergeReductionPartials(l, *result, partials, n)) return nullptr;
  return result;
}

int64_t bytesPerItem(const ParLayout& l) {
  int64_t total = 0;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (!l.arrayHasFootprint[a]) continue;
    // A read-only array moves its bytes once per item and any other array twice, in and out.
    // Stride 1 with 4-byte elements therefore counts 4 or 8 bytes.
    int64_t passes = l.arrayReadOnly[a] ? 1 : 2;
    total = saturatingAdd(
        total, saturatingMul(saturatingMul(l.arrayStride[a], l.arrayElemSize[a]), passes));
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (!l.globalHasFootprint[g]) continue;
    // A global also counts once when it is write-only with stride 1.
    bool once = l.globalReadOnly[g] || (l.globalWriteOnly[g] && l.globalStride[g] == 1);
    total = saturatingAdd(
        total, saturatingMul(saturatingMul(l.globalStride[g], l.globalElemSize[g]), once ? 1 : 2));
  }
  return total;
}

int64_t slicedBytesPerItem(const ParLayout& l) {
  // Stride is ignored here, so arrays of 4-byte and 8-byte elements add 12 bytes per item.
  auto elemBytes = [](int64_t size) { return std::max<int64_t>(size, 0); };
  int64_t total = 0;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (l.arrayHasFootprint[a]) total = saturatingAdd(total, elemBytes(l.arrayElemSize[a]));
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (l.globalHasFootprint[g]) total = saturatingAdd(total, elemBytes(l.globalElemSize[g]));
  }
  return total;
}

bool resultsAreAllSliced(const ParLayout& l) {
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    // A written array with no footprint has writes that fall outside any slice.
    if (!l.arrayReadOnly[a] && !l.arrayHasFootprint[a]) return false;
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (!l.globalReadOnly[g] && !l.globalHasFootprint[g]) return false;
  }
  return true;
}

bool isComputeBound(const ParLayout& l) {
  // A looping body counts as compute-bound. Otherwise ops must reach four times the bytes moved
  // (96 for 24 bytes), and an item moving nothing is compute-bound.
  if (l.loop) return true;
  int64_t bytes = bytesPerItem(l);
  return bytes <= 0 || l.ops >= saturatingMul(bytes, 4);
}

bool arraysOverlap(ParChunk& block, const ParLayout& l) {
  struct Range {
    uint64_t start, end;
    bool readOnly;
  };
  // There is room for every array and global, because the parser stops each count at
  // kParLayoutSlots.
  Range ranges[2 * kParLayoutSlots];
  size_t count = 0;
  const uint8_t* record = block.argsBase();
  const int64_t recordBytes = block.argsBytes();
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    uint64_t start = 0;  // an address the record cannot hold counts as none
    // The offset is checked against the block's real record size, not argsSize.
    if (insideRecord(l.arrayPtrOffset[a], 8, recordBytes)) {
      std::memcpy(&start, record + l.arrayPtrOffset[a], sizeof start);
    }
    ranges[count++] = {start, start + static_cast<uint64_t>(l.arrayBytes[a]), l.arrayReadOnly[a]};
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    ranges[count++] = {l.globalAddress[g],
                       l.globalAddress[g] + static_cast<uint64_t>(l.globalBytes[g]),
                       l.globalReadOnly[g]};
  }
  for (size_t j = 0; j < count; ++j) {
    for (size_t k = j + 1; k < count; ++k) {
      const Range& x = ranges[j];
      const Range& y = ranges[k];
      // A range starting at 0 has no known address, and two read-only ranges never clash.
      if (x.start == 0 || y.start == 0 || (x.readOnly && y.readOnly)) continue;
      // Ranges are half-open: [100, 200) and [150, 250) overlap, while [100, 200) and [200, 300)
      // do not.
      if (x.start < y.end && y.start < x.end) return true;
    }
  }
  return false;
}

void reportStaysOnCpu(std::string_view reason) {
  if (!reportsOn()) return;
  logInfo("par: a block stays on the CPU: " + std::string(reason));
}

// The buffer has a fixed size, and snprintf cuts any longer text. Format specifiers and arguments
// follow the same order, so a new field needs both.
std::string ParLayout::describe() const {
  char text[1024];
  auto n = [](int64_t v) { return static_cast<long long>(v); };
  std::snprintf(text, sizeof text,
                "<ParLayout>(%lld, %u, %lld, %lld, %u, %u, %lld, %lld, %lld, %d, %lld, %d, %d, "
                "%d, %lld, %lld, %d, %u, %lld, %d, %u, %d)",
                n(argsSize), arrayCount, n(rangeLo), n(rangeHi), globalCount, reductionCount,
                n(items), n(itemsPerThread), n(threads), devred, n(groups), devlast, goff, byval,
                n(partialSets), n(ops), loop, mergeMask, n(threadCap), arrFlag, arrCount, pairs);
  return text;
}

}  // namespace ot
