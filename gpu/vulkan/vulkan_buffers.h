// Vulkan buffers over the device of vulkan_device.h: device-local storage
// buffers, host-visible mapped buffers, and buffers that import a host
// block's own memory in place (VK_EXT_external_memory_host).
// Called after vulkanInit answered true, on the thread that drives the
// worker; ensureHostBuffer takes the owner's slotLock around the slot it
// changes, so a free hook on another thread sees either the old buffer or
// the new one.
#pragma once

#include <cstdint>

#include "gpu/vulkan/vulkan_api.h"
#include "gpu/vulkan/vulkan_binding_slot.h"

namespace ot {

// A new buffer of max(size, 4) bytes with its memory bound: device-local
// (storage and both transfer directions), or host-visible and mapped whole
// into *hostAddress (transfer source and destination on a discrete device,
// storage elsewhere). False, leaving the outputs none, when any step fails
// or the size is negative.
bool createVulkanBuffer(int64_t size, bool deviceLocal, VkBuffer& buffer, VkDeviceMemory& memory,
                        void** hostAddress);

// Destroys the buffer and frees its memory (each when present); both none.
void destroyVulkanBuffer(VkBuffer& buffer, VkDeviceMemory& memory);

// A storage buffer over the host memory at `address` itself, for `size`
// bytes rounded up to the device's import alignment. False at once, making
// nothing, without host import, for an address off that alignment or a size
// that is not positive; false, leaving nothing made, when the device
// refuses. Reports the rounded size when OT_PAR_REPORT is set.
bool importHostMemory(void* address, int64_t size, VkBuffer& buffer, VkDeviceMemory& memory);

// Keeps the buffer while its capacity holds `size`; otherwise destroys it
// and makes a new one of that kind, whose capacity is `size` as asked.
// hostAddress may be null for a device-local buffer.
bool ensureDeviceBuffer(int64_t size, bool deviceLocal, VkBuffer& buffer, VkDeviceMemory& memory,
                        void** hostAddress, int64_t& capacity);

// The binding's host-visible buffer for `size` bytes: kept while it holds
// them for the same block (none equals none); otherwise remade, importing
// `block` in place when it is given and can be imported (it is the start of
// a large host array, and its rounded size stays inside that array's
// allocation) and otherwise mapped. An import
// installs the block's free hook and enters the owner in the registry. A
// slot that asked for a block and got a mapped buffer tries the import
// again on its next call.
bool ensureHostBuffer(VulkanSlotOwner& owner, void* block, int64_t size, uint32_t binding);

}  // namespace ot
