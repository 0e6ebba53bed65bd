/*
 * Reads the tile size and GPU interface choice from environment variables, turning malformed or
 * out-of-range values into defaults.
 */
#include "par/config.h"

#include "runtime/base/environment.h"

namespace ot {

int64_t tileMegabytesFrom(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    value = value * 10 + (c - '0');
    // Checking after every digit stops the value long before it could overflow; "2000" passes 200,
    // then fails at 2000.
    if (value > kMaxTileMegabytes) return kDefaultTileMegabytes;  // only grows from here
  }
  // No digits or only zeros, as in "abc" or "00", give the default; "1x2" gives 12.
  return value >= 1 ? value : kDefaultTileMegabytes;
}

int64_t tileMegabytes() {
  static const int64_t megabytes = tileMegabytesFrom(environmentVariable("OT_PAR_TILE_MB"));
  return megabytes;
}

int32_t gpuApiChoice() {
  std::string value = environmentVariable("OT_PAR_GPU");
  if (value == "vulkan") return kGpuApiVulkan;
  if (value == "cuda") return kGpuApiCuda;
  return kGpuApiAny;
}

}  // namespace ot
