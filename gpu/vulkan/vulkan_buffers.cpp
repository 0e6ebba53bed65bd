#include "gpu/vulkan/vulkan_buffers.h"

#include <algorithm>
#include <initializer_list>

#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_registry.h"
#include "par/host_array/host_array.h"
#include "par/host_array/host_array_free_hooks.h"
#include "par/host_array/host_array_regions.h"
#include "runtime/base/report.h"

namespace ot {

namespace {

constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr VkBufferUsageFlags kTransfers =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkMemoryPropertyFlags kDeviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kHostCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kHostCached = kHostCoherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// size rounded up to a multiple of `unit` (a power of two); false when that
// does not fit in 64 signed bits.
bool roundUp(int64_t size, uint64_t unit, int64_t& rounded) {
  int64_t mask = static_cast<int64_t>(unit - 1);
  if (unit == 0 || static_cast<uint64_t>(mask) >= static_cast<uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(size, mask, &rounded)) {
    return false;
  }
  rounded &= ~mask;
  return true;
}

// The first memory type of the preferences, among the allowed bits; -1.
int32_t preferredMemoryType(uint32_t allowed, std::initializer_list<VkMemoryPropertyFlags> flags) {
  for (VkMemoryPropertyFlags wanted : flags) {
    int32_t type = findMemoryType(allowed, wanted);
    if (type >= 0) return type;
  }
  return -1;
}

bool allocate(VkDeviceSize size, int32_t type, const void* next, VkDeviceMemory& memory) {
  VkMemoryAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  info.pNext = next;
  info.allocationSize = size;
  info.memoryTypeIndex = static_cast<uint32_t>(type);
  VulkanState& s = vulkanState();
  if (s.vk.vkAllocateMemory(s.device, &info, nullptr, &memory) == VK_SUCCESS) return true;
  memory = VK_NULL_HANDLE;  // nothing to free, whatever the call left there
  return false;
}

// A buffer of `size` bytes and what its memory must be; false (none made)
// when the device refuses it.
bool makeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* next, VkBuffer& buffer,
                VkMemoryRequirements& needs) {
  VulkanState& s = vulkanState();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.pNext = next;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (s.vk.vkCreateBuffer(s.device, &info, nullptr, &buffer) != VK_SUCCESS) {
    buffer = VK_NULL_HANDLE;
    return false;
  }
  s.vk.vkGetBufferMemoryRequirements(s.device, buffer, &needs);
  return true;
}

// An import must be of a large array's first byte, the one address its free
// hook can be installed on (an import anywhere else would outlive the
// array unnoticed), and stay inside the array's own allocation: large arrays
// take whole 16 KiB units from their start, and an import rounded past them
// would give kernels the memory that follows.
bool importStaysInsideBlock(void* block, int64_t size) {
  if (!isTaggedArray(block)) return false;
  int64_t usable = allocationBytesFrom(block);
  int64_t allocated, rounded;
  return usable > 0 && roundUp(usable, kLargeArrayUnit, allocated) &&
         roundUp(size, vulkanState().importAlignment, rounded) && rounded <= allocated;
}

}  // namespace

bool createVulkanBuffer(int64_t size, bool deviceLocal, VkBuffer& buffer, VkDeviceMemory& memory,
                        void** hostAddress) {
  buffer = VK_NULL_HANDLE;
  memory = VK_NULL_HANDLE;
  if (hostAddress != nullptr) *hostAddress = nullptr;
  if (size < 0 || (!deviceLocal && hostAddress == nullptr)) return false;
  VulkanState& s = vulkanState();
  VkBufferUsageFlags usage = deviceLocal ? kStorage | kTransfers : s.discrete ? kTransfers : kStorage;
  VkMemoryRequirements needs{};
  if (!makeBuffer(static_cast<VkDeviceSize>(std::max<int64_t>(size, 4)), usage, nullptr, buffer,
                  needs)) {
    return false;
  }
  int32_t type = deviceLocal ? preferredMemoryType(needs.memoryTypeBits, {kDeviceLocal})
                             : preferredMemoryType(needs.memoryTypeBits, {kHostCached, kHostCoherent});
  bool made = type >= 0 && allocate(needs.size, type, nullptr, memory) &&
              s.vk.vkBindBufferMemory(s.device, buffer, memory, 0) == VK_SUCCESS &&
              (deviceLocal ||
               s.vk.vkMapMemory(s.device, memory, 0, VK_WHOLE_SIZE, 0, hostAddress) == VK_SUCCESS);
  if (!made) {
    destroyVulkanBuffer(buffer, memory);
    if (hostAddress != nullptr) *hostAddress = nullptr;
  }
  return made;
}

void destroyVulkanBuffer(VkBuffer& buffer, VkDeviceMemory& memory) {
  VulkanState& s = vulkanState();
  if (buffer != VK_NULL_HANDLE) s.vk.vkDestroyBuffer(s.device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) s.vk.vkFreeMemory(s.device, memory, nullptr);
  buffer = VK_NULL_HANDLE;
  memory = VK_NULL_HANDLE;
}

bool importHostMemory(void* address, int64_t size, VkBuffer& buffer, VkDeviceMemory& memory) {
  buffer = VK_NULL_HANDLE;
  memory = VK_NULL_HANDLE;
  VulkanState& s = vulkanState();
  int64_t rounded;
  if (!s.hostImport || size <= 0 ||
      reinterpret_cast<uintptr_t>(address) % s.importAlignment != 0 ||
      !roundUp(size, s.importAlignment, rounded)) {
    return false;
  }
  constexpr auto kHostAllocation = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkExternalMemoryBufferCreateInfo external{};
  external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
  external.handleTypes = kHostAllocation;
  VkMemoryRequirements needs{};
  if (!makeBuffer(static_cast<VkDeviceSize>(rounded), kStorage, &external, buffer, needs)) {
    return false;
  }
  VkMemoryHostPointerPropertiesEXT pointer{};
  pointer.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
  bool importable =
      s.vk.vkGetMemoryHostPointerPropertiesEXT(s.device, kHostAllocation, address, &pointer) ==
          VK_SUCCESS &&
      needs.size <= static_cast<VkDeviceSize>(rounded);
  int32_t type = importable ? preferredMemoryType(needs.memoryTypeBits & pointer.memoryTypeBits,
                                                  {kHostCached, kHostCoherent,
                                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT})
                            : -1;
  VkImportMemoryHostPointerInfoEXT import{};
  import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
  import.handleType = kHostAllocation;
  import.pHostPointer = address;
  bool made = type >= 0 && allocate(static_cast<VkDeviceSize>(rounded), type, &import, memory) &&
              s.vk.vkBindBufferMemory(s.device, buffer, memory, 0) == VK_SUCCESS;
  if (!made) {
    destroyVulkanBuffer(buffer, memory);
    return false;
  }
  logReport("par: %lld bytes shared in place", static_cast<long long>(rounded));
  return true;
}

bool ensureDeviceBuffer(int64_t size, bool deviceLocal, VkBuffer& buffer, VkDeviceMemory& memory,
                        void** hostAddress, int64_t& capacity) {
  if (buffer != VK_NULL_HANDLE && capacity >= size) return true;
  destroyVulkanBuffer(buffer, memory);
  capacity = 0;
  if (!createVulkanBuffer(size, deviceLocal, buffer, memory, hostAddress)) return false;
  capacity = size;
  return true;
}

bool ensureHostBuffer(VulkanSlotOwner& owner, void* block, int64_t size, uint32_t binding) {
  if (binding >= kVulkanBindingSlots || size < 0) return false;
  bool imported = false;
  {
    std::lock_guard<std::mutex> hold(owner.slotLock);
    VulkanBindingSlot& slot = owner.slots[binding];
    if (slot.hostBuffer != VK_NULL_HANDLE && slot.importedBlock == block &&
        slot.hostCapacity >= size) {
      return true;
    }
    releaseSlotHostBuffer(slot);
    if (block != nullptr && importStaysInsideBlock(block, size) &&
        importHostMemory(block, size, slot.hostBuffer, slot.hostMemory)) {
      slot.hostAddress = block;
      slot.importedBlock = block;
      imported = true;
    } else if (!createVulkanBuffer(size, false, slot.hostBuffer, slot.hostMemory,
                                   &slot.hostAddress)) {
      return false;
    }
    slot.hostCapacity = size;
  }
  // Outside slotLock: the registry's lock comes first wherever both are held.
  if (imported) {
    addFreeHook(block, vulkanBlockFreed);
    registerVulkanWorker(owner);
  }
  return true;
}

}  // namespace ot
