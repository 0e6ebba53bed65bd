// The process's registry of Vulkan workers that import host blocks in
// place, and what happens to their buffers when such a block is freed.
// vulkanBlockFreed runs on whichever thread frees a block; the registry has
// one lock, always taken before an owner's slotLock and held while a free
// hook works (so an owner cannot leave the registry meanwhile). No device
// wait happens under slotLock: a free hook polls the fences it waits for.
#pragma once

#include <cstdint>

#include "gpu/vulkan/vulkan_binding_slot.h"

namespace ot {

inline constexpr uint32_t kVulkanRegistrySize = 16;

// Enters the owner in the first free entry unless it is in already; with
// every entry taken nothing happens (the worker then releases its imports
// at the end of each block).
void registerVulkanWorker(VulkanSlotOwner& owner);
// Removes the owner from every entry that holds it.
void unregisterVulkanWorker(VulkanSlotOwner& owner);

// When a slot of the owner imports `block`: waits until no tile that was
// in flight when it looked can still use it, then destroys and clears every
// slot that imports it. Nothing for a block no slot imports.
void dropSlotsOfBlock(VulkanSlotOwner& owner, void* block);

// Destroys and clears every slot that imports a block, without waiting:
// the caller has no tile in flight.
void releaseImportedSlots(VulkanSlotOwner& owner);

// The free hook of every imported block: dropSlotsOfBlock for each
// registered worker, in entry order.
void vulkanBlockFreed(void* block);

}  // namespace ot
