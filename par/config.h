// The parallel runtime's small configuration readers: the tile size limit
// and the choice of GPU interface, from the environment. Callable from any
// thread; the tile size is fixed by its first call (safe under concurrent
// first calls) and kept for the life of the process.
#pragma once

#include <cstdint>
#include <string_view>

namespace ot {

inline constexpr int64_t kDefaultTileMegabytes = 8;
inline constexpr int64_t kMaxTileMegabytes = 1024;

// Megabytes of host data one GPU tile may move: OT_PAR_TILE_MB as read by
// tileMegabytesFrom on the first call, the same answer ever after.
int64_t tileMegabytes();

// The digits of the text, in order and with every other character skipped,
// as one decimal number; 1 to kMaxTileMegabytes is the answer, anything else
// gives kDefaultTileMegabytes.
int64_t tileMegabytesFrom(std::string_view text);

enum GpuApi : int32_t { kGpuApiAny = 0, kGpuApiCuda = 1, kGpuApiVulkan = 2 };

// OT_PAR_GPU, read anew on each call: exactly "vulkan" or "cuda", else any.
int32_t gpuApiChoice();

}  // namespace ot
