// The process's SPIR-V pipeline cache: each GPU-version text, keyed by its
// address, becomes its compute pipelines once; a failed build stays
// recorded and is never tried again. 64 entries, never emptied.
// Any thread (one lock guards the entries; a build runs under it). Entries
// are written once, before their index is handed out, and read-only after.
#pragma once

#include <cstdint>

#include "gpu/vulkan/vulkan_api.h"
#include "par/kernel_source.h"

namespace ot {

inline constexpr int32_t kVulkanKernelCacheSize = 64;

struct VulkanKernel {
  const char* key = nullptr;                            // the text's address
  VkPipeline mainPipeline = VK_NULL_HANDLE;             // entry "main"; none: the build failed
  VkPipeline foldPipeline = VK_NULL_HANDLE;             // entry "par_fold" (" devlast" only)
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;     // one set and the 32-byte push range
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;     // bindings 0 .. bindingCount - 1
  VkShaderModule module = VK_NULL_HANDLE;               // kept, as everything here
  int32_t bindingCount = 0;                             // storage buffers, 1 to 49
  int64_t workgroupSize = 0;                            // 256 or 64
};

// The index of the entry with pipelines for this GPU-version text, or -1.
// Builds on first sight; afterwards answers from the cache by address. The
// text must stay at its address, unchanged, for the rest of the process.
// Gives -1 silently when the cache is full, the header names no words, more
// words than the text holds, or more bindings than 49 or than the device
// lets one kernel bind; logs one error line when the device refuses the
// build. Needs vulkanInit to have answered true.
int32_t buildVulkanKernel(SourceView section);

// The entry's workgroup size; 64 for a negative or unknown index or an
// entry without a positive size.
int64_t kernelWorkgroupSize(int32_t index);

// The entry at the index when it holds pipelines, else null.
const VulkanKernel* vulkanKernelAt(int32_t index);

}  // namespace ot
