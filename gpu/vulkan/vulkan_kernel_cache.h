// The process's SPIR-V pipeline cache: each GPU-version text becomes its
// compute pipelines once and is found again by its bytes (the header line,
// padding and module words the build reads), wherever the text lies.
// kVulkanKernelCacheSize entries; one that a prepared block holds
// (VulkanKernelHold) stays, and when a new text needs room the entry unused
// for longest among the others is let go, its Vulkan objects destroyed.
// A build the device refused is remembered apart, by its bytes, in a
// smaller table (kVulkanFailedKernelsSize), so its error line is written
// once per text and the build is not tried again while it is remembered.
// Any thread: one lock guards both tables (a build runs under it). An
// entry's fields are written before its index is handed out and stay while
// it is held.
#pragma once

#include <cstdint>

#include "gpu/vulkan/vulkan_api.h"
#include "par/kernel_source.h"

namespace ot {

inline constexpr int32_t kVulkanKernelCacheSize = 64;
// The module bytes the entries keep to compare texts, at most.
inline constexpr uint64_t kVulkanKernelCacheBytes = uint64_t{64} << 20;
inline constexpr int32_t kVulkanFailedKernelsSize = 16;
inline constexpr uint64_t kVulkanFailedKernelsBytes = uint64_t{4} << 20;

struct VulkanKernel {
  uint64_t id = 0;                                      // never the same for two builds
  VkPipeline mainPipeline = VK_NULL_HANDLE;             // entry "main"
  VkPipeline foldPipeline = VK_NULL_HANDLE;             // entry "par_fold" (" devlast" only)
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;     // one set and the 32-byte push range
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;     // bindings 0 .. bindingCount - 1
  VkShaderModule module = VK_NULL_HANDLE;
  int32_t bindingCount = 0;                             // storage buffers, 1 to 49
  int64_t workgroupSize = 0;                            // 256 or 64
};

// The index of the entry with pipelines for this GPU-version text, or -1.
// Builds on first sight; afterwards answers from the cache by the text's
// bytes. The index stays the entry's until a later build lets it go: hold
// it (VulkanKernelHold) to keep it. Gives -1 silently when the header
// names no words, more words than the text holds, or more bindings than 49
// or than the device lets one kernel bind; logs one error line when the
// device refuses the build (none when the same bytes are refused again
// while remembered), and one when the cache has no room for it (every
// entry held, or its bytes alone past the cache's). Needs vulkanInit to
// have answered true.
int32_t buildVulkanKernel(SourceView section);

// Holds the entry of a text (building it as buildVulkanKernel does) for its
// life: it is never let go meanwhile. index() is -1 when there is none.
class VulkanKernelHold {
 public:
  VulkanKernelHold() = default;
  explicit VulkanKernelHold(SourceView section);
  ~VulkanKernelHold() { reset(); }
  VulkanKernelHold(VulkanKernelHold&& other) noexcept : index_(other.index_) { other.index_ = -1; }
  VulkanKernelHold& operator=(VulkanKernelHold&& other) noexcept;
  VulkanKernelHold(const VulkanKernelHold&) = delete;
  VulkanKernelHold& operator=(const VulkanKernelHold&) = delete;

  int32_t index() const { return index_; }
  void reset();

 private:
  int32_t index_ = -1;
};

// The entry's workgroup size; 64 for a negative or unknown index or an
// entry without a positive size.
int64_t kernelWorkgroupSize(int32_t index);

// The entry at the index when it holds pipelines, else null.
const VulkanKernel* vulkanKernelAt(int32_t index);

// Entries with pipelines, and texts remembered as refused.
int32_t vulkanKernelCount();
int32_t vulkanFailedKernelCount();

}  // namespace ot
