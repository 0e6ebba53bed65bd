// The process's one Vulkan device: VulkanState, opened once by vulkanInit
// through the loader found at run time and never torn down, with the
// device-loss flag and the checks every queue submission and fence result
// pass through.
// Any thread may call vulkanInit (concurrent first callers wait for the one
// attempt, sleeping 1 ms at a time); the state's fields are written only by
// that attempt and read after it answered true. `lost` and the submission
// count are atomic; the only lock here keeps queue submissions apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "gpu/vulkan/vulkan_api.h"
#include "gpu/vulkan/vulkan_entry_points.h"

namespace ot {

// The once-state's values.
enum VulkanInitState : int32_t {
  kVulkanUntried = 0,
  kVulkanReady = 1,
  kVulkanFailed = 2,
  kVulkanOpening = 3,
};

struct VulkanState {
  std::atomic<int32_t> state{kVulkanUntried};  // published with release after every field

  void* library = nullptr;                       // the loader, from dlopen
  VkInstance instance = VK_NULL_HANDLE;          // API 1.3, no layers or extensions
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t queueFamily = 0;                      // the first family with compute
  VkQueue queue = VK_NULL_HANDLE;                // queue 0 of queueFamily
  VkCommandPool commandPool = VK_NULL_HANDLE;    // resettable command buffers
  VkPhysicalDeviceMemoryProperties memoryProperties{};
  std::string deviceName;                        // "vulkan:<name>:<vendor>:<device>"
  bool discrete = false;         // takes the staging path (device-local buffers and copies)
  bool hasInt64 = false;         // shaderInt64, enabled
  bool hasFloat64 = false;       // shaderFloat64, enabled
  bool has8BitStorage = false;   // storageBuffer8BitAccess, enabled
  bool robustBufferAccess = false;  // enabled: kernels stay inside their buffers
  bool hostImport = false;       // host memory can be imported in place
  uint64_t importAlignment = 16384;  // of host addresses and sizes for import
  bool hasMemoryBudget = false;  // VK_EXT_memory_budget can be read (never enabled)
  // Storage buffers one kernel may bind: the lower of the per-stage and the
  // per-set limits (a kernel above it corrupts or crashes some drivers).
  uint32_t maxStorageBindings = 0;
  uint64_t maxStorageBufferRange = 0;  // bytes one storage binding may span

  std::atomic<bool> lost{false};           // set once, by exchange: one report
  std::atomic<bool> loseParsed{false};     // OT_PAR_VULKAN_LOSE has been read
  std::atomic<int64_t> loseAtSubmit{0};    // submission treated as lost (0: never)
  std::atomic<int64_t> submitCount{0};     // successful submissions so far
  // The loss came from OT_PAR_VULKAN_LOSE, not the driver: the device still
  // runs what was submitted, so its fences tell what finished. After a loss
  // the driver reports, a fence may answer signalled for work it dropped.
  std::atomic<bool> lossSimulated{false};

  VulkanEntryPoints vk;  // the loader's entry points; null where missing
};

// The process's record: zero until vulkanInit fills it.
VulkanState& vulkanState();

// Whether the device was lost (by the driver's word or a simulated loss).
inline bool vulkanDeviceLost() { return vulkanState().lost.load(std::memory_order_acquire); }

// Opens the device on the first call; true when it is ready. A failure
// (no loader, a required entry point missing, no instance, no device, no
// compute queue, no logical device, no command pool) is silent and final.
bool vulkanInit();

// The device's display name after vulkanInit; "" without a device.
std::string vulkanDeviceName();

// Test switch, set before the first vulkanInit: a device that is not a
// discrete GPU is opened as if it were one (when it has vkCmdCopyBuffer),
// so the staging path runs on any device.
void setVulkanDiscreteForTesting(bool discrete);

// Marks the device lost and logs it, the first time only.
void markVulkanLost(int32_t result);

// The check of every vkQueueSubmit result: false (and the device lost)
// when it failed. Counts successful submissions; the one OT_PAR_VULKAN_LOSE
// names (read on the first call) still answers true, but marks the device
// lost with VK_ERROR_DEVICE_LOST.
bool checkVulkanSubmit(int32_t result);

// vkQueueSubmit on the device's one queue under a process-wide lock (a
// queue takes one submission at a time, whichever worker or thread makes
// it); the result goes through checkVulkanSubmit.
bool submitToVulkanQueue(const VkSubmitInfo& info, VkFence fence);

// The check of fence waits and status queries: VK_ERROR_DEVICE_LOST once
// the device is lost; a negative result marks it lost; others pass through.
int32_t checkVulkanResult(int32_t result);

// True when the physical device lists the extension. Any answer of the
// enumeration other than VK_SUCCESS (VK_INCOMPLETE too) means absent.
bool hasDeviceExtension(PFN_vkEnumerateDeviceExtensionProperties enumerate,
                        VkPhysicalDevice physicalDevice, const char* extensionName);

// The first memory type allowed by the bits whose flags hold every wanted
// flag, in the opened device's memory properties; -1 when none.
int32_t findMemoryType(uint32_t allowedTypeBits, VkMemoryPropertyFlags wanted);
int32_t findMemoryTypeIn(const VkPhysicalDeviceMemoryProperties& properties,
                         uint32_t allowedTypeBits, VkMemoryPropertyFlags wanted);

// True when a storage binding of `bytes` stays within the device's
// maxStorageBufferRange (and `bytes` is not negative).
bool vulkanStorageRangeFits(int64_t bytes);

}  // namespace ot
