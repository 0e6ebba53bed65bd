/*
 * Tracks device loss: markVulkanLost sets lost once and logs one line. Submissions go through
 * submitToVulkanQueue, which serializes vkQueueSubmit and passes its result to checkVulkanSubmit
 * for counting and optional loss injection; fence results pass through checkVulkanResult.
 */
#include "gpu/vulkan/vulkan_device.h"

#include <mutex>
#include <string>

#include "gpu/vulkan/vulkan_device_choice.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {

void markVulkanLost(int32_t result) {
  VulkanState& s = vulkanState();
  // The exchange lets only the first caller log; later losses return here.
  if (s.lost.exchange(true, std::memory_order_acq_rel)) return;
  // The name is used only after a successful open, since open writes deviceName.
  bool named = s.state.load(std::memory_order_acquire) == kVulkanReady && !s.deviceName.empty();
  std::string line = "par: the GPU " + (named ? s.deviceName : std::string("(Vulkan)")) +
                     " was lost (Vulkan error " + std::to_string(result) +
                     "); the rest of the work runs without it";
  logError(line);
}

bool checkVulkanSubmit(int32_t result) {
  if (result != VK_SUCCESS) {
    markVulkanLost(result);
    return false;
  }
  VulkanState& s = vulkanState();
  // The environment is read on first use; the release store lets later calls skip the parse.
  if (!s.loseParsed.load(std::memory_order_acquire)) {
    s.loseAtSubmit.store(vulkanLoseAtFrom(environmentVariable("OT_PAR_VULKAN_LOSE")),
                         std::memory_order_relaxed);
    s.loseParsed.store(true, std::memory_order_release);
  }
  // Counts from 1: with OT_PAR_VULKAN_LOSE=3 the third successful submission marks the device
  // lost, and later ones reach markVulkanLost, which returns at once.
  int64_t count = s.submitCount.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t loseAt = s.loseAtSubmit.load(std::memory_order_relaxed);
  if (loseAt > 0 && count >= loseAt) {
    // lossSimulated is set only when no loss preceded this one.
    if (!s.lost.load(std::memory_order_acquire)) {
      s.lossSimulated.store(true, std::memory_order_release);
    }
    markVulkanLost(VK_ERROR_DEVICE_LOST);
  }
  return true;
}

bool submitToVulkanQueue(const VkSubmitInfo& info, VkFence fence) {
  static std::mutex queueLock;
  VulkanState& s = vulkanState();
  VkResult result;
  {
    // Only the submit itself is held under the lock; the check runs after it is released.
    std::lock_guard<std::mutex> hold(queueLock);
    result = s.vk.vkQueueSubmit(s.queue, 1, &info, fence);
  }
  return checkVulkanSubmit(result);
}

int32_t checkVulkanResult(int32_t result) {
  // Once lost, every result, success included, reads as VK_ERROR_DEVICE_LOST.
  if (vulkanState().lost.load(std::memory_order_acquire)) return VK_ERROR_DEVICE_LOST;
  if (result < 0) markVulkanLost(result);
  return result;
}

}  // namespace ot
