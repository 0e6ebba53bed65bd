/*
 * Pure functions of what the loader reported: the device index from the OT_PAR_VULKAN_DEVICE text
 * and device types, the features to enable, the import alignment, the display name and the
 * loss-injection count.
 */
#include "gpu/vulkan/vulkan_device_choice.h"

#include <cstdio>
#include <cstring>

namespace ot {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

uint32_t pickVulkanDevice(std::string_view choice, std::span<const VkPhysicalDeviceType> types) {
  if (!choice.empty() && isDigit(choice[0])) {
    uint64_t value = 0;
    // Stopping once the value reaches 100000 keeps it from overflowing; "12x" with 3 devices reads
    // 12, which is not below 3, so the type preference decides.
    for (size_t i = 0; i < choice.size() && isDigit(choice[i]) && value < 100000; ++i) {
      value = value * 10 + static_cast<uint64_t>(choice[i] - '0');
    }
    if (value < types.size()) return static_cast<uint32_t>(value);
  }
  // Types are the outer loop, so a discrete GPU anywhere wins over an integrated one listed
  // earlier.
  for (VkPhysicalDeviceType wanted :
       {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU}) {
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == wanted) return static_cast<uint32_t>(i);
    }
  }
  return 0;
}

VkPhysicalDeviceFeatures vulkanFeaturesToEnable(const VkPhysicalDeviceFeatures& supported) {
  VkPhysicalDeviceFeatures enabled{};
  enabled.shaderInt64 = supported.shaderInt64 ? VK_TRUE : VK_FALSE;
  enabled.shaderFloat64 = supported.shaderFloat64 ? VK_TRUE : VK_FALSE;
  enabled.robustBufferAccess = supported.robustBufferAccess ? VK_TRUE : VK_FALSE;
  return enabled;
}

uint64_t vulkanImportAlignment(uint64_t deviceAlignment) {
  bool powerOfTwo = deviceAlignment != 0 && (deviceAlignment & (deviceAlignment - 1)) == 0;
  return powerOfTwo ? deviceAlignment : kDefaultImportAlignment;
}

std::string vulkanDisplayName(const char (&deviceName)[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE],
                              uint32_t vendorId, uint32_t deviceId) {
  size_t length = strnlen(deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
  char ids[24];
  // 24 bytes hold ":" plus eight hex digits, twice, and the NUL.
  std::snprintf(ids, sizeof ids, ":%x:%x", vendorId, deviceId);
  return "vulkan:" + std::string(deviceName, length) + ids;
}

int64_t vulkanLoseAtFrom(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) break;
    // On overflow the count saturates rather than wrapping to a small or negative value.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, c - '0', &value)) {
      return INT64_MAX;
    }
  }
  return value;
}

}  // namespace ot
