// The Vulkan loader's entry points this system calls, looked up by name in
// the loader library opened at run time, and the loader library's name.
// Bound once by vulkanInit (vulkan_device.h) on the thread that opens the
// device; read-only afterwards, so any thread may call through them.
#pragma once

#include <string>

#include "gpu/vulkan/vulkan_api.h"

namespace ot {

// The entry points every device needs: without one of them the loader is
// not used. vkResetFences and vkCmdPipelineBarrier are among them because
// every tile calls them, and every loader has them.
#define OT_VULKAN_REQUIRED_ENTRY_POINTS(X)                                          \
  X(vkCreateInstance) X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties) \
  X(vkGetPhysicalDeviceFeatures) X(vkGetPhysicalDeviceMemoryProperties)              \
  X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkCreateDevice) X(vkGetDeviceQueue)  \
  X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements)              \
  X(vkAllocateMemory) X(vkFreeMemory) X(vkBindBufferMemory) X(vkMapMemory)           \
  X(vkCreateDescriptorSetLayout) X(vkCreatePipelineLayout) X(vkCreateShaderModule)   \
  X(vkCreateComputePipelines) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool)   \
  X(vkAllocateDescriptorSets) X(vkUpdateDescriptorSets) X(vkCreateCommandPool)       \
  X(vkAllocateCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)          \
  X(vkCmdBindPipeline) X(vkCmdBindDescriptorSets) X(vkCmdPushConstants)             \
  X(vkCmdDispatch) X(vkCreateFence) X(vkDestroyFence) X(vkQueueSubmit)               \
  X(vkWaitForFences) X(vkResetFences) X(vkCmdPipelineBarrier) X(vkDestroyPipeline)       \
  X(vkDestroyPipelineLayout) X(vkDestroyDescriptorSetLayout) X(vkDestroyShaderModule)

// The ones a device may lack: each only switches a feature off.
#define OT_VULKAN_OPTIONAL_ENTRY_POINTS(X)                                                   \
  X(vkCmdCopyBuffer) X(vkResetCommandBuffer) X(vkGetPhysicalDeviceMemoryProperties2)        \
  X(vkEnumerateDeviceExtensionProperties) X(vkGetPhysicalDeviceFeatures2)                   \
  X(vkGetDeviceProcAddr) X(vkGetPhysicalDeviceProperties2) X(vkGetFenceStatus)

// Asked of the created device (vkGetDeviceProcAddr), not of the library.
#define OT_VULKAN_DEVICE_ENTRY_POINTS(X) X(vkGetMemoryHostPointerPropertiesEXT)

// One pointer per entry point, named as Vulkan names it; null when not
// found. Tests may swap a pointer for a recorder or a failing stand-in
// after vulkanInit answered true.
struct VulkanEntryPoints {
#define OT_VULKAN_ENTRY_FIELD(name) PFN_##name name = nullptr;
  OT_VULKAN_REQUIRED_ENTRY_POINTS(OT_VULKAN_ENTRY_FIELD)
  OT_VULKAN_OPTIONAL_ENTRY_POINTS(OT_VULKAN_ENTRY_FIELD)
  OT_VULKAN_DEVICE_ENTRY_POINTS(OT_VULKAN_ENTRY_FIELD)
#undef OT_VULKAN_ENTRY_FIELD
};

// The loader's soname, resolved by the system's library search.
inline constexpr const char* kVulkanLibraryName = "libvulkan.so.1";

// The library vulkanInit opens: kVulkanLibraryName unless a test named
// another before the first vulkanInit (a missing file stands for a machine
// without a loader, a stand-in library for one that lacks an entry point).
std::string vulkanLibraryName();
void setVulkanLibraryForTesting(std::string path);

// Looks every required and optional entry point up in the opened library
// (dlsym); false when a required one is missing. The device entry points
// stay null.
bool bindVulkanEntryPoints(void* library, VulkanEntryPoints& entries);

}  // namespace ot
