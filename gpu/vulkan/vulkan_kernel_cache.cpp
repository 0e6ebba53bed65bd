#include "gpu/vulkan/vulkan_kernel_cache.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_dispatch.h"
#include "gpu/vulkan/vulkan_kernel_header.h"
#include "runtime/base/log.h"

namespace ot {

namespace {

struct KernelCache {
  std::mutex lock;  // count and entries
  int32_t count = 0;
  std::array<VulkanKernel, kVulkanKernelCacheSize> entries{};
};

KernelCache& cache() {
  static KernelCache kernels;
  return kernels;
}

VkResult makePipeline(VkShaderModule module, const char* entry, VkPipelineLayout layout,
                      VkPipeline& pipeline) {
  VulkanState& s = vulkanState();
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = entry;
  info.layout = layout;
  return s.vk.vkCreateComputePipelines(s.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
}

// The build's Vulkan objects: layouts, module, pipelines; the first
// failing result. Nothing made here is ever destroyed.
VkResult build(VulkanKernel& kernel, const VulkanKernelHeader& header,
               std::span<const char> moduleBytes) {
  VulkanState& s = vulkanState();
  std::vector<VkDescriptorSetLayoutBinding> bindings(static_cast<size_t>(header.bindingCount));
  for (size_t i = 0; i < bindings.size(); ++i) {
    bindings[i].binding = static_cast<uint32_t>(i);
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo setInfo{};
  setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  setInfo.bindingCount = static_cast<uint32_t>(bindings.size());
  setInfo.pBindings = bindings.data();
  VkResult result = s.vk.vkCreateDescriptorSetLayout(s.device, &setInfo, nullptr, &kernel.setLayout);
  if (result != VK_SUCCESS) return result;

  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(PushConstants)};
  VkPipelineLayoutCreateInfo layoutInfo{};
  layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &kernel.setLayout;
  layoutInfo.pushConstantRangeCount = 1;
  layoutInfo.pPushConstantRanges = &range;
  result = s.vk.vkCreatePipelineLayout(s.device, &layoutInfo, nullptr, &kernel.pipelineLayout);
  if (result != VK_SUCCESS) return result;

  // The words in a buffer of their own: the text need not be word-aligned.
  std::vector<uint32_t> words(moduleBytes.size() / 4);
  std::memcpy(words.data(), moduleBytes.data(), moduleBytes.size());
  VkShaderModuleCreateInfo moduleInfo{};
  moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  moduleInfo.codeSize = moduleBytes.size();
  moduleInfo.pCode = words.data();
  result = s.vk.vkCreateShaderModule(s.device, &moduleInfo, nullptr, &kernel.module);
  if (result != VK_SUCCESS) return result;

  VkPipeline main = VK_NULL_HANDLE;
  result = makePipeline(kernel.module, "main", kernel.pipelineLayout, main);
  if (result != VK_SUCCESS) return result;
  VkPipeline fold = VK_NULL_HANDLE;
  if (header.devlast) {
    result = makePipeline(kernel.module, "par_fold", kernel.pipelineLayout, fold);
    if (result != VK_SUCCESS) return result;
  }
  kernel.mainPipeline = main;
  kernel.foldPipeline = fold;
  kernel.bindingCount = static_cast<int32_t>(header.bindingCount);
  return VK_SUCCESS;
}

}  // namespace

int32_t buildVulkanKernel(SourceView section) {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  for (int32_t i = 0; i < c.count; ++i) {
    if (c.entries[i].key == section.data()) {
      return c.entries[i].mainPipeline != VK_NULL_HANDLE ? i : -1;
    }
  }
  if (c.count == kVulkanKernelCacheSize) return -1;
  // From here on the entry counts, whatever the build gives.
  int32_t index = c.count++;
  VulkanKernel& kernel = c.entries[index];
  kernel.key = section.data();
  VulkanKernelHeader header = scanVulkanKernelHeader(section);
  kernel.workgroupSize = header.wg256 ? 256 : 64;
  std::span<const char> moduleBytes = spirvModuleBytes(section, header.spirvWords);
  if (header.bindingCount > kMaxVulkanKernelBindings ||
      header.bindingCount > int64_t{vulkanState().maxStorageBindings} || moduleBytes.empty()) {
    return -1;
  }
  VkResult result = build(kernel, header, moduleBytes);
  if (result != VK_SUCCESS) {
    logError("par: the GPU kernel did not build, running on the CPU: Vulkan error " +
             std::to_string(result));
    return -1;
  }
  return index;
}

int64_t kernelWorkgroupSize(int32_t index) {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (index < 0 || index >= c.count || c.entries[index].workgroupSize <= 0) return 64;
  return c.entries[index].workgroupSize;
}

const VulkanKernel* vulkanKernelAt(int32_t index) {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (index < 0 || index >= c.count || c.entries[index].mainPipeline == VK_NULL_HANDLE) {
    return nullptr;
  }
  return &c.entries[index];
}

}  // namespace ot
