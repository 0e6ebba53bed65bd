#include "gpu/vulkan/vulkan_kernel_cache.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_dispatch.h"
#include "gpu/vulkan/vulkan_kernel_header.h"
#include "par/kernel_text_table.h"
#include "runtime/base/log.h"

namespace ot {

namespace {

struct KernelCache {
  std::mutex lock;  // both tables
  KernelTextTable<VulkanKernel> kernels{kVulkanKernelCacheSize, kVulkanKernelCacheBytes};
  // Texts the device refused to build; nothing is kept of them but this.
  KernelTextTable<bool> refused{kVulkanFailedKernelsSize, kVulkanFailedKernelsBytes};
  uint64_t builds = 0;
};

// Never destroyed: workers that outlive static destruction still let go
// of their holds.
KernelCache& cache() {
  static auto* kernels = new KernelCache;
  return *kernels;
}

// Destroys what a build made (every handle may be none).
void destroyKernel(VulkanKernel& kernel) {
  VulkanState& s = vulkanState();
  if (kernel.foldPipeline != VK_NULL_HANDLE) s.vk.vkDestroyPipeline(s.device, kernel.foldPipeline, nullptr);
  if (kernel.mainPipeline != VK_NULL_HANDLE) s.vk.vkDestroyPipeline(s.device, kernel.mainPipeline, nullptr);
  if (kernel.module != VK_NULL_HANDLE) s.vk.vkDestroyShaderModule(s.device, kernel.module, nullptr);
  if (kernel.pipelineLayout != VK_NULL_HANDLE) {
    s.vk.vkDestroyPipelineLayout(s.device, kernel.pipelineLayout, nullptr);
  }
  if (kernel.setLayout != VK_NULL_HANDLE) {
    s.vk.vkDestroyDescriptorSetLayout(s.device, kernel.setLayout, nullptr);
  }
  kernel = VulkanKernel{};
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
// failing result (what was made before it stays in `kernel`).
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

  result = makePipeline(kernel.module, "main", kernel.pipelineLayout, kernel.mainPipeline);
  if (result != VK_SUCCESS) {
    kernel.mainPipeline = VK_NULL_HANDLE;
    return result;
  }
  if (header.devlast) {
    result = makePipeline(kernel.module, "par_fold", kernel.pipelineLayout, kernel.foldPipeline);
    if (result != VK_SUCCESS) {
      kernel.foldPipeline = VK_NULL_HANDLE;
      return result;
    }
  }
  kernel.bindingCount = static_cast<int32_t>(header.bindingCount);
  return VK_SUCCESS;
}

}  // namespace

namespace {

// buildVulkanKernel under the cache's lock, the entry held when `hold`.
int32_t findOrBuild(KernelCache& c, SourceView section, bool hold) {
  const VulkanKernelHeader header = scanVulkanKernelHeader(section);
  const std::span<const char> moduleBytes = spirvModuleBytes(section, header.spirvWords);
  if (header.bindingCount > kMaxVulkanKernelBindings ||
      header.bindingCount > int64_t{vulkanState().maxStorageBindings} || moduleBytes.empty()) {
    return -1;
  }
  // What the build reads: the header line, the padding and the words.
  const std::string_view bytes(section.data(),
                               static_cast<size_t>(moduleBytes.data() + moduleBytes.size() - section.data()));
  int32_t index = c.kernels.find(bytes);
  if (index < 0) {
    if (c.refused.find(bytes) >= 0) return -1;
    VulkanKernel kernel;
    kernel.workgroupSize = header.wg256 ? 256 : 64;
    const VkResult result = build(kernel, header, moduleBytes);
    if (result != VK_SUCCESS) {
      destroyKernel(kernel);
      c.refused.add(bytes, true, [](bool) {});
      logError("par: the GPU kernel did not build, running on the CPU: Vulkan error " +
               std::to_string(result));
      return -1;
    }
    kernel.id = ++c.builds;
    index = c.kernels.add(bytes, kernel, destroyKernel);
    if (index < 0) {
      destroyKernel(kernel);
      logError("par: the GPU kernel cache has no room for the kernel, running on the CPU");
      return -1;
    }
  }
  if (hold) c.kernels.hold(index);
  return index;
}

}  // namespace

int32_t buildVulkanKernel(SourceView section) {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  return findOrBuild(c, section, false);
}

VulkanKernelHold::VulkanKernelHold(SourceView section) {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  index_ = findOrBuild(c, section, true);
}

VulkanKernelHold& VulkanKernelHold::operator=(VulkanKernelHold&& other) noexcept {
  if (this != &other) {
    reset();
    index_ = other.index_;
    other.index_ = -1;
  }
  return *this;
}

void VulkanKernelHold::reset() {
  if (index_ < 0) return;
  KernelCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  c.kernels.release(index_);
  index_ = -1;
}

int32_t vulkanKernelCount() {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  return static_cast<int32_t>(c.kernels.count());
}

int32_t vulkanFailedKernelCount() {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  return static_cast<int32_t>(c.refused.count());
}

int64_t kernelWorkgroupSize(int32_t index) {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.kernels.used(index) || c.kernels.value(index).workgroupSize <= 0) return 64;
  return c.kernels.value(index).workgroupSize;
}

const VulkanKernel* vulkanKernelAt(int32_t index) {
  KernelCache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.kernels.used(index) ? &c.kernels.value(index) : nullptr;
}

}  // namespace ot
