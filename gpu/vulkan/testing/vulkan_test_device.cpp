#include "gpu/vulkan/testing/vulkan_test_device.h"

#include <cstdlib>
#include <vector>

#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_dispatch.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "runtime/base/environment.h"

// The leak checker of sanitizer builds: the Vulkan driver keeps allocations
// it reaches only from memory it maps itself (lavapipe's compiled kernels);
// ours stay reachable from the process-wide Vulkan state.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }
// Said quietly: a child process checked by its exit and an empty standard
// error must not fail for the count of suppressed driver allocations.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace ot::testing {

namespace {

// Before main, so before any thread: the tests run on lavapipe with two
// threads unless the environment names another driver or thread count.
const bool kDriverPinned = [] {
  setenv("VK_ICD_FILENAMES", OT_TEST_VULKAN_MANIFEST, 0);
  setenv("LP_NUM_THREADS", "2", 0);
  return true;
}();

}  // namespace

bool vulkanDeviceSwitchedOff() { return environmentVariable("OT_TEST_NO_VULKAN_DEVICE") == "1"; }

std::string vulkanDeviceMissing() {
  if (vulkanInit()) return "";
  if (vulkanDeviceSwitchedOff()) {
    return "skip: OT_TEST_NO_VULKAN_DEVICE=1 says this machine has no Vulkan device";
  }
  return "no Vulkan device opened (VK_ICD_FILENAMES='" +
         environmentVariable("VK_ICD_FILENAMES") +
         "'); a machine without one sets OT_TEST_NO_VULKAN_DEVICE=1";
}

VulkanKernelRun::~VulkanKernelRun() {
  VulkanState& s = vulkanState();
  if (fence_ != VK_NULL_HANDLE) s.vk.vkDestroyFence(s.device, fence_, nullptr);
  if (pool_ != VK_NULL_HANDLE) s.vk.vkDestroyDescriptorPool(s.device, pool_, nullptr);
}

bool VulkanKernelRun::prepare(int32_t kernel, std::span<const VkBuffer> bindings) {
  const VulkanKernel* entry = vulkanKernelAt(kernel);
  if (entry == nullptr || bindings.size() != static_cast<size_t>(entry->bindingCount)) return false;
  kernel_ = kernel;
  VulkanState& s = vulkanState();
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<uint32_t>(bindings.size())};
  VkDescriptorPoolCreateInfo poolInfo{};
  poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &size;
  if (s.vk.vkCreateDescriptorPool(s.device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) return false;
  VkDescriptorSetAllocateInfo setInfo{};
  setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  setInfo.descriptorPool = pool_;
  setInfo.descriptorSetCount = 1;
  setInfo.pSetLayouts = &entry->setLayout;
  if (s.vk.vkAllocateDescriptorSets(s.device, &setInfo, &set_) != VK_SUCCESS) return false;

  std::vector<VkDescriptorBufferInfo> buffers(bindings.size());
  std::vector<VkWriteDescriptorSet> writes(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    buffers[i] = {bindings[i], 0, VK_WHOLE_SIZE};
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set_;
    writes[i].dstBinding = static_cast<uint32_t>(i);
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffers[i];
  }
  s.vk.vkUpdateDescriptorSets(s.device, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                              nullptr);

  VkCommandBufferAllocateInfo commandInfo{};
  commandInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  commandInfo.commandPool = s.commandPool;
  commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  commandInfo.commandBufferCount = 1;
  if (s.vk.vkAllocateCommandBuffers(s.device, &commandInfo, &commands_) != VK_SUCCESS) return false;
  VkFenceCreateInfo fenceInfo{};
  fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  return s.vk.vkCreateFence(s.device, &fenceInfo, nullptr, &fence_) == VK_SUCCESS;
}

bool VulkanKernelRun::record(ParLayout& layout, int64_t lo, int64_t hi) {
  VulkanState& s = vulkanState();
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (s.vk.vkResetCommandBuffer != nullptr && s.vk.vkResetCommandBuffer(commands_, 0) != VK_SUCCESS) {
    return false;
  }
  if (s.vk.vkBeginCommandBuffer(commands_, &begin) != VK_SUCCESS) return false;
  bool recorded = setTileGeometry(layout, kernel_, lo, hi) &&
                  recordDispatch(commands_, kernel_, set_, layout, lo, hi);
  return s.vk.vkEndCommandBuffer(commands_) == VK_SUCCESS && recorded;
}

bool VulkanKernelRun::submit() {
  VulkanState& s = vulkanState();
  if (s.vk.vkResetFences(s.device, 1, &fence_) != VK_SUCCESS) return false;
  VkSubmitInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  info.commandBufferCount = 1;
  info.pCommandBuffers = &commands_;
  return submitToVulkanQueue(info, fence_);
}

bool VulkanKernelRun::waitDone() {
  VulkanState& s = vulkanState();
  return checkVulkanResult(s.vk.vkWaitForFences(s.device, 1, &fence_, VK_TRUE, UINT64_MAX)) ==
         VK_SUCCESS;
}

bool setTileGeometry(ParLayout& layout, int32_t kernel, int64_t lo, int64_t hi) {
  layout.threadCap = kernelWorkgroupSize(kernel) * kMaxDispatchGroups;
  return setLaunchGeometry(layout, lo, hi);
}

}  // namespace ot::testing
