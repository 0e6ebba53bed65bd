#include "gpu/vulkan/vulkan_dispatch.h"

#include <algorithm>

#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"

namespace ot {

namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

bool dispatchable(int64_t groups) { return groups >= 1 && groups <= kMaxDispatchGroups; }

void push(VkCommandBuffer commands, const VulkanKernel& kernel, const PushConstants& pc) {
  vulkanState().vk.vkCmdPushConstants(commands, kernel.pipelineLayout,
                                      VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
}

void bind(VkCommandBuffer commands, const VulkanKernel& kernel, VkPipeline pipeline,
          VkDescriptorSet set) {
  VulkanState& s = vulkanState();
  s.vk.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  s.vk.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.pipelineLayout, 0,
                               1, &set, 0, nullptr);
}

void recordFold(VkCommandBuffer commands, const VulkanKernel& kernel, VkDescriptorSet set,
                const ParLayout& layout, int64_t lo, int64_t hi) {
  VulkanState& s = vulkanState();
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  s.vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                            nullptr);
  bind(commands, kernel, kernel.foldPipeline, set);
  push(commands, kernel, {lo, hi, layout.itemsPerThread, layout.groups});
  s.vk.vkCmdDispatch(commands, 1, 1, 1);
}

}  // namespace

bool recordDispatch(VkCommandBuffer commands, int32_t kernelIndex, VkDescriptorSet set,
                    const ParLayout& layout, int64_t lo, int64_t hi) {
  const VulkanKernel* kernel = vulkanKernelAt(kernelIndex);
  int64_t items;
  if (kernel == nullptr || __builtin_sub_overflow(hi, lo, &items) || items < 1 ||
      layout.items != items || layout.itemsPerThread < 1 || layout.threads < 1 ||
      (layout.devlast && kernel->foldPipeline == VK_NULL_HANDLE)) {
    return false;
  }
  const int64_t wg = kernel->workgroupSize;
  const bool chunked = layout.devred && layout.goff && layout.itemsPerThread == 1;
  const int64_t plainGroups = layout.devred ? layout.groups : ceilDiv(layout.threads, wg);
  if (!chunked && !dispatchable(plainGroups)) return false;

  VulkanState& s = vulkanState();
  bind(commands, *kernel, kernel->mainPipeline, set);
  if (chunked) {
    // Whole workgroups in dispatches of at most 65535 groups, each told its
    // items and its first group; then the last, partial group alone.
    const int64_t whole = items / wg * wg;
    const int64_t chunk = wg * kMaxDispatchGroups;
    for (int64_t w = 0; w < whole; w += chunk) {
      int64_t n = std::min(whole - w, chunk);
      push(commands, *kernel, {lo + w, lo + w + n, 1, w / wg});
      s.vk.vkCmdDispatch(commands, static_cast<uint32_t>(n / wg), 1, 1);
    }
    if (whole < items) {
      push(commands, *kernel, {lo + whole, hi, 1, whole / wg});
      s.vk.vkCmdDispatch(commands, 1, 1, 1);
    }
  } else {
    push(commands, *kernel, {lo, hi, layout.itemsPerThread, layout.goff ? 0 : layout.groups});
    s.vk.vkCmdDispatch(commands, static_cast<uint32_t>(plainGroups), 1, 1);
  }
  if (layout.devlast) recordFold(commands, *kernel, set, layout, lo, hi);
  return true;
}

}  // namespace ot
