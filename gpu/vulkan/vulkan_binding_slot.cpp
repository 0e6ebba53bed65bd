#include "gpu/vulkan/vulkan_binding_slot.h"

#include "gpu/vulkan/vulkan_buffers.h"
#include "gpu/vulkan/vulkan_registry.h"
#include "par/host_array/host_array_version.h"

namespace ot {

VulkanSlotOwner::~VulkanSlotOwner() { unregisterVulkanWorker(*this); }

bool vulkanSlotUnchanged(VulkanSlotOwner& owner, uint32_t binding, const void* address,
                         int64_t length, int64_t& uploadBudget) {
  if (binding >= kVulkanBindingSlots) return false;
  VulkanBindingSlot& slot = owner.slots[binding];
  int64_t version = length < kVulkanUnchangedMinimum ? -1 : hostArrayVersion(address);
  bool unchanged = version != -1 && slot.lastAddress == address && slot.lastLength == length &&
                   slot.lastVersion == version;
  slot.lastAddress = address;
  slot.lastLength = length;
  slot.lastVersion = version;
  if (!unchanged || length > uploadBudget) return false;
  uploadBudget -= length;
  return true;
}

void forgetSlotUploads(VulkanBindingSlot& slot) {
  slot.heldAddress = nullptr;
  slot.heldLength = 0;
  slot.heldVersion = -1;
  slot.lastAddress = nullptr;
  slot.lastLength = 0;
  slot.lastVersion = -1;
}

bool ensureSlotDeviceBuffer(VulkanSlotOwner& owner, uint32_t binding, int64_t size) {
  if (binding >= kVulkanBindingSlots) return false;
  VulkanBindingSlot& slot = owner.slots[binding];
  if (slot.deviceBuffer == VK_NULL_HANDLE || slot.deviceCapacity < size) forgetSlotUploads(slot);
  return ensureDeviceBuffer(size, true, slot.deviceBuffer, slot.deviceMemoryHandle, nullptr,
                            slot.deviceCapacity);
}

void releaseSlotHostBuffer(VulkanBindingSlot& slot) {
  destroyVulkanBuffer(slot.hostBuffer, slot.hostMemory);
  slot.hostAddress = nullptr;
  slot.hostCapacity = 0;
  slot.importedBlock = nullptr;
}

void releaseVulkanSlots(VulkanSlotOwner& owner) {
  std::lock_guard<std::mutex> hold(owner.slotLock);
  for (VulkanBindingSlot& slot : owner.slots) {
    releaseSlotHostBuffer(slot);
    destroyVulkanBuffer(slot.deviceBuffer, slot.deviceMemoryHandle);
    slot.deviceCapacity = 0;
    forgetSlotUploads(slot);
    slot.skipUpload = false;
    slot.byteLength = 0;
  }
}

}  // namespace ot
