// The Vulkan worker's ring of three tile slots: what each slot owns to run
// one tile on the device (command buffer, descriptor set, staging and
// partial buffers) and the tile it holds. The slot's fence is the
// worker's ringFences[s] (vulkan_binding_slot.h), where the free hooks see
// it too.
// The driving thread records, submits and completes; the tile watch's
// thread calls waitTile. `lock` keeps them apart: waitTile holds it over
// finding its tile and waiting on the fence, and the driving thread holds
// it whenever it changes `tile` or resets the fence, so a fence is never
// reset while another thread waits on it. Lock order: a slot's lock, then
// slotLock; never the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "gpu/vulkan/vulkan_api.h"
#include "par/layout.h"
#include "par/worker.h"

namespace ot {

// A host-visible buffer, mapped whole for its life.
struct VulkanMappedBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  int64_t capacity = 0;  // bytes it was made for; 0 without one
};

// A device-local buffer (staging path only).
struct VulkanLocalBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  int64_t capacity = 0;
};

struct VulkanRingSlot {
  std::mutex lock;                      // `tile` and the fence's reset, against waitTile
  std::shared_ptr<ParTile> tile;        // in flight here, or none (written under lock)
  int64_t issueMicros = 0;              // when the tile was submitted
  VkCommandBuffer commands = VK_NULL_HANDLE;     // the tile's copies, dispatches and barriers
  VkDescriptorSet descriptors = VK_NULL_HANDLE;  // the block's bindings with this slot's partials
  VulkanMappedBuffer staging;           // one tile's slices in and out (staging path)
  // Where the kernel leaves one tile's reduction partials: read by the host
  // here, and written by the kernel on the staging path into devicePartials.
  std::array<VulkanMappedBuffer, kParLayoutSlots> partials;
  std::array<VulkanLocalBuffer, kParLayoutSlots> devicePartials;
};

}  // namespace ot
