#include "daemon/link/device_memory.h"

#include <algorithm>
#include <string>

#include "daemon/stores/megabytes.h"
#include "runtime/base/environment.h"
#include "runtime/base/saturating.h"

namespace ot {

namespace {

int64_t atLeastZero(int64_t value) { return std::max<int64_t>(value, 0); }

// Bytes of the arrays and buffers that travel whole.
int64_t wholeBytes(const ParLayout& l) {
  int64_t whole = 0;
  for (uint32_t a = 0; a < l.arrayCount; ++a) {
    if (!l.arrayHasFootprint[a]) whole = saturatingAdd(whole, atLeastZero(l.arrayBytes[a]));
  }
  for (uint32_t g = 0; g < l.globalCount; ++g) {
    if (!l.globalHasFootprint[g]) whole = saturatingAdd(whole, atLeastZero(l.globalBytes[g]));
  }
  return whole;
}

}  // namespace

int64_t deviceBytesNeeded(const ParLayout& layout, int64_t items, int64_t tiles) {
  return saturatingAdd(
      wholeBytes(layout),
      tileSlicedBytes(layout, saturatingMul(atLeastZero(items), atLeastZero(tiles))));
}

int64_t tileSlicedBytes(const ParLayout& layout, int64_t items) {
  return saturatingMul(atLeastZero(items), slicedBytesPerItem(layout));
}

bool deviceMemoryFits(ParWorker& worker, int64_t needed, int64_t& freeBytes) {
  uint64_t total = 0;
  uint64_t free = 0;
  worker.deviceMemory(total, free);
  int64_t available = free > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(free);
  const std::string override = environmentVariable("OTD_VRAM_FREE_MB");
  if (!override.empty()) {
    available = std::max<int64_t>(bytesFromMegabytes(megabytesFromDigits(override)), 1);
  }
  freeBytes = available;
  if (available == 0) return true;
  if (!environmentVariable("OTD_VRAM_IGNORE").empty()) return true;
  return needed <= available;
}

}  // namespace ot
