// The rules by which the Vulkan device is chosen and set up, as pure
// functions of what the loader reported, so each is tested on its own:
// which device, which features, the import alignment, the display name and
// the loss-injection count. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gpu/vulkan/vulkan_api.h"

namespace ot {

// Physical devices considered at most; later ones are never looked at.
inline constexpr uint32_t kMaxVulkanDevices = 16;
// Queue families considered at most.
inline constexpr uint32_t kMaxVulkanQueueFamilies = 16;
// Import alignment when the device does not give a usable one.
inline constexpr uint64_t kDefaultImportAlignment = 16384;

// The device to open, by index into `types` (the device types in the
// loader's order, already capped at kMaxVulkanDevices):
// - `choice` (OT_PAR_VULKAN_DEVICE) picks an index when it begins with a
//   digit: its leading digits are read until a non-digit or until the value
//   reaches 100000, and the value counts only when it is below the count;
// - otherwise the first discrete GPU, else the first integrated GPU, else
//   device 0.
uint32_t pickVulkanDevice(std::string_view choice, std::span<const VkPhysicalDeviceType> types);

// The features the device is created with: all off except shaderInt64,
// shaderFloat64 and robustBufferAccess, each on exactly when supported.
// Robust access keeps kernels that come from the network inside their
// buffers: on a CPU device they run as native code in this process, and
// in-place buffers are the program's own memory.
VkPhysicalDeviceFeatures vulkanFeaturesToEnable(const VkPhysicalDeviceFeatures& supported);

// minImportedHostPointerAlignment when it is a power of two above 0, else
// kDefaultImportAlignment.
uint64_t vulkanImportAlignment(uint64_t deviceAlignment);

// "vulkan:" + name + ":" + vendor and device ids in lowercase hexadecimal
// without leading zeros. The name is read up to its NUL, within the
// VK_MAX_PHYSICAL_DEVICE_NAME_SIZE bytes of the field.
std::string vulkanDisplayName(const char (&deviceName)[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE],
                              uint32_t vendorId, uint32_t deviceId);

// OT_PAR_VULKAN_LOSE's submission count: the value of its leading decimal
// digits (saturating at INT64_MAX); 0, meaning never, for an empty or
// non-numeric text.
int64_t vulkanLoseAtFrom(std::string_view text);

}  // namespace ot
