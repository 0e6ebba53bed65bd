// How one tile's work is recorded into a command buffer: the push-constant
// block every kernel reads, dispatches of at most 65535 workgroups, and the
// fold pass of versions that fold on the device.
// Keeps no state: any thread recording its own command buffer.
#pragma once

#include <cstdint>

#include "gpu/vulkan/vulkan_api.h"
#include "par/layout.h"

namespace ot {

// Workgroups one dispatch may have along x (the least every device allows).
inline constexpr int64_t kMaxDispatchGroups = 65535;

// The 32-byte push-constant block of every kernel (compute stage, offset
// 0), four little-endian 64-bit values.
struct PushConstants {
  int64_t lo;    // first item of this dispatch
  int64_t hi;    // end item (exclusive) of this dispatch
  int64_t step;  // items per shader invocation
  int64_t base;  // this dispatch's first workgroup within the tile, or the tile's groups
};
static_assert(sizeof(PushConstants) == 32);

// Records the tile [lo, hi) of kernel `kernel` into the command buffer
// (in the recording state) with the descriptor set bound:
// - devred and goff with one item per thread: dispatches of whole
//   workgroups, at most 65535 each, then one for a last partial group,
//   each with its own item range and workgroup base;
// - otherwise one dispatch of `groups` (devred) or ceil(threads / wg)
//   workgroups, whose base is `groups` unless goff is set;
// - then, for devlast, a barrier and the fold pipeline over one workgroup.
// The layout's launch geometry must be the tile's (setLaunchGeometry after
// threadCap = wg x 65535). False, recording nothing, when the kernel has no
// pipelines, the geometry is not that of [lo, hi) or holds no item, a
// dispatch would exceed 65535 workgroups, or a fold pass has no pipeline.
bool recordDispatch(VkCommandBuffer commands, int32_t kernel, VkDescriptorSet set,
                    const ParLayout& layout, int64_t lo, int64_t hi);

}  // namespace ot
