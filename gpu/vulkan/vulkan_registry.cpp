/*
 * Keeps a fixed table of worker owners behind one process-wide mutex and, when a host block is
 * freed, clears each owner's slots that import it. Registration takes the first empty entry, and a
 * full table leaves the owner out. vulkanBlockFreed holds the registry lock across the whole walk,
 * so no owner can unregister while its slots are being dropped. For each owner, dropSlotsOfBlock
 * takes slotLock, records which ring slots hold a tile, and polls those fences until done. It lets
 * slotLock go between polls and only then releases the matching slots.
 */
#include "gpu/vulkan/vulkan_registry.h"

#include <array>
#include <chrono>
#include <thread>

#include "gpu/vulkan/vulkan_device.h"

namespace ot {

namespace {

// The lock order is registry lock first, then an owner's slotLock; any caller that nests them must
// keep that order.
struct Registry {
  std::mutex lock;  // the entries and every owner's inRegistry; before any slotLock
  std::array<VulkanSlotOwner*, kVulkanRegistrySize> entries{};
};

Registry& registry() {
  static Registry table;
  return table;
}

bool importsBlock(const VulkanSlotOwner& owner, const void* block) {
  for (const VulkanBindingSlot& slot : owner.slots) {
    if (slot.importedBlock == block) return true;
  }
  return false;
}

// A null block matches every slot that imports something. This is how releaseImportedSlots clears
// them all.
void releaseSlotsImporting(VulkanSlotOwner& owner, const void* block) {
  for (VulkanBindingSlot& slot : owner.slots) {
    if (slot.importedBlock != nullptr && (block == nullptr || slot.importedBlock == block)) {
      releaseSlotHostBuffer(slot);
    }
  }
}

}  // namespace

void registerVulkanWorker(VulkanSlotOwner& owner) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  // A second registration is a no-op, so no owner ever fills two entries.
  if (owner.inRegistry.load(std::memory_order_relaxed)) return;
  for (VulkanSlotOwner*& entry : r.entries) {
    if (entry == nullptr) {
      entry = &owner;
      owner.inRegistry.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

void unregisterVulkanWorker(VulkanSlotOwner& owner) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (VulkanSlotOwner*& entry : r.entries) {
    if (entry == &owner) entry = nullptr;
  }
  // Cleared even when the owner held no entry, for example after a full table turned it away.
  owner.inRegistry.store(false, std::memory_order_relaxed);
}

void dropSlotsOfBlock(VulkanSlotOwner& owner, void* block) {
  if (block == nullptr) return;
  std::unique_lock<std::mutex> hold(owner.slotLock);
  if (!importsBlock(owner, block)) return;
  // Wait for the tiles in flight now; a tile issued later cannot be one
  // that still uses a block its program is freeing.
  std::array<uint64_t, kVulkanRingSlots> issued{};
  std::array<bool, kVulkanRingSlots> waiting{};
  for (uint32_t s = 0; s < kVulkanRingSlots; ++s) {
    issued[s] = owner.ringFences[s].issued;
    waiting[s] = owner.ringFences[s].holdsTile && owner.ringFences[s].fence != VK_NULL_HANDLE;
  }
  VulkanState& state = vulkanState();
  for (;;) {
    bool pending = false;
    for (uint32_t s = 0; s < kVulkanRingSlots; ++s) {
      const VulkanRingFence& ring = owner.ringFences[s];
      if (!waiting[s]) continue;
      if (!ring.holdsTile || ring.issued != issued[s] || ring.fence == VK_NULL_HANDLE) {
        waiting[s] = false;
        continue;
      }
      // A zero time-out only looks: the device's own progress signals it.
      VkResult result = state.vk.vkWaitForFences(state.device, 1, &ring.fence, VK_TRUE, 0);
      if (result == VK_TIMEOUT) {
        pending = true;
      } else {
        // A failed wait is reported through checkVulkanResult and then treated as finished, so a
        // lost device cannot keep the loop spinning.
        if (result < 0) checkVulkanResult(result);
        waiting[s] = false;
      }
    }
    if (!pending) break;
    // slotLock is let go while sleeping so the driving thread can complete tiles and clear
    // holdsTile. The registry lock stays held.
    hold.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hold.lock();
  }
  releaseSlotsImporting(owner, block);
}

void releaseImportedSlots(VulkanSlotOwner& owner) {
  std::lock_guard<std::mutex> hold(owner.slotLock);
  releaseSlotsImporting(owner, nullptr);
}

void vulkanBlockFreed(void* block) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (VulkanSlotOwner* owner : r.entries) {
    if (owner != nullptr) dropSlotsOfBlock(*owner, block);
  }
}

}  // namespace ot
