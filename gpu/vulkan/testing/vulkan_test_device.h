// Test helpers over the real Vulkan device (lavapipe in CI): the check that
// a device is there, and a small harness that runs one kernel by hand
// (descriptor set, command buffer, fence), for tests and benchmarks of the
// layers under the worker. One thread per harness.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "gpu/vulkan/vulkan_api.h"
#include "par/layout.h"

namespace ot::testing {

// The machine says it has no Vulkan device: OT_TEST_NO_VULKAN_DEVICE=1.
bool vulkanDeviceSwitchedOff();

// Why there is no usable Vulkan device, or "" when vulkanInit answered true.
// A machine without one must say so: with OT_TEST_NO_VULKAN_DEVICE=1 the
// reason begins "skip:", and tests skip with it; otherwise they fail.
std::string vulkanDeviceMissing();

// In a test body: fails (or, where the machine says it has no device,
// skips) unless the device opened.
#define OT_REQUIRE_VULKAN_DEVICE()                                          \
  do {                                                                      \
    std::string missing = ::ot::testing::vulkanDeviceMissing();             \
    if (missing.starts_with("skip:")) GTEST_SKIP() << missing;              \
    if (!missing.empty()) FAIL() << missing;                                \
  } while (0)

// Before a test that opens the device in a child process: skips where the
// machine says it has no device, and otherwise lets the child fail.
#define OT_SKIP_WITHOUT_VULKAN_DEVICE()                                     \
  do {                                                                      \
    if (::ot::testing::vulkanDeviceSwitchedOff())                           \
      GTEST_SKIP() << "OT_TEST_NO_VULKAN_DEVICE=1: no Vulkan device here";  \
  } while (0)

// One kernel's descriptor set over given buffers, one command buffer and
// one fence, made from the process's device; the pool and the fence go
// with the harness (the command buffer stays in the device's pool).
class VulkanKernelRun {
 public:
  VulkanKernelRun() = default;
  ~VulkanKernelRun();
  VulkanKernelRun(const VulkanKernelRun&) = delete;
  VulkanKernelRun& operator=(const VulkanKernelRun&) = delete;

  // False when any object could not be made.
  bool prepare(int32_t kernel, std::span<const VkBuffer> bindings);
  // Begins the command buffer, records the tile with recordDispatch, ends
  // it; false when any step fails.
  bool record(ParLayout& layout, int64_t lo, int64_t hi);
  // Submits the recorded commands signalling the fence; waitDone waits for
  // it. Each false on a failing result.
  bool submit();
  bool waitDone();
  VkFence fence() const { return fence_; }
  VkCommandBuffer commands() const { return commands_; }

 private:
  int32_t kernel_ = -1;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

// The launch geometry of [lo, hi) for the kernel, as the worker sets it:
// threadCap = workgroup size x 65535, then setLaunchGeometry.
bool setTileGeometry(ParLayout& layout, int32_t kernel, int64_t lo, int64_t hi);

}  // namespace ot::testing
