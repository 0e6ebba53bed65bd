// The buffers behind a Vulkan worker's descriptor bindings: one
// VulkanBindingSlot per binding, held in a VulkanSlotOwner (the part of a
// worker that the buffer layer and the free hooks see), and the rule by
// which an array already on the device skips its upload.
// The worker's driving thread owns the slots. A free hook (another thread,
// vulkan_registry.h) may release an imported slot's host buffer, so the
// host fields of every slot (hostBuffer, hostMemory, hostAddress,
// hostCapacity, importedBlock) and the ring view are read and written
// under slotLock; the other fields belong to the driving thread alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "gpu/vulkan/vulkan_api.h"

namespace ot {

// Descriptor bindings a worker has at most: the argument record, 16 arrays,
// 16 named globals and 16 reductions.
inline constexpr uint32_t kVulkanBindingSlots = 49;
// Tiles a worker keeps in flight at most, each in its own ring slot.
inline constexpr uint32_t kVulkanRingSlots = 3;
// Arrays below this size are never found unchanged.
inline constexpr int64_t kVulkanUnchangedMinimum = 65536;

struct VulkanBindingSlot {
  // Host-visible buffer: staging (discrete device), shared mapped buffer, or
  // an imported host block. Under slotLock.
  VkBuffer hostBuffer = VK_NULL_HANDLE;
  VkDeviceMemory hostMemory = VK_NULL_HANDLE;  // bound to hostBuffer
  void* hostAddress = nullptr;   // where hostBuffer's bytes are: mapping or block
  int64_t hostCapacity = 0;      // bytes hostBuffer was made for; 0 without one
  void* importedBlock = nullptr; // the block hostBuffer imports (not owned); none: mapped

  // Device-local storage buffer (staging path only).
  VkBuffer deviceBuffer = VK_NULL_HANDLE;
  VkDeviceMemory deviceMemoryHandle = VK_NULL_HANDLE;
  int64_t deviceCapacity = 0;

  // What deviceBuffer last received as a whole upload: address (0 after the
  // buffer was replaced), length and host-array version (-1: none).
  const void* heldAddress = nullptr;
  int64_t heldLength = 0;
  int64_t heldVersion = -1;
  // What vulkanSlotUnchanged last saw for this binding.
  const void* lastAddress = nullptr;
  int64_t lastLength = 0;
  int64_t lastVersion = -1;

  bool skipUpload = false;  // this block's tiles need not upload the binding
  int64_t byteLength = 0;   // bytes of the binding in the current block
};

// What the buffer layer must know of a ring slot to wait, before it
// destroys an imported buffer, for the work that may still use it: the
// slot's fence, whether a submitted tile holds it, and how many tiles were
// issued into it (so a wait never follows later tiles). The ring updates it
// under slotLock.
struct VulkanRingFence {
  VkFence fence = VK_NULL_HANDLE;
  bool holdsTile = false;
  uint64_t issued = 0;
};

class VulkanSlotOwner {
 public:
  VulkanSlotOwner() = default;
  // Leaves the worker registry (vulkan_registry.h) first, waiting for a
  // free hook that is working on this owner.
  virtual ~VulkanSlotOwner();
  VulkanSlotOwner(const VulkanSlotOwner&) = delete;
  VulkanSlotOwner& operator=(const VulkanSlotOwner&) = delete;

  std::mutex slotLock;  // the slots' host fields and ringFences
  std::array<VulkanBindingSlot, kVulkanBindingSlots> slots{};
  std::array<VulkanRingFence, kVulkanRingSlots> ringFences{};
  // Entered in the worker registry; written under the registry's lock.
  std::atomic<bool> inRegistry{false};
};

// The upload skip: true when the array at `address` (`length` bytes, at
// least kVulkanUnchangedMinimum, with a host-array version) is the one the
// binding last saw, unchanged, and `length` fits the budget, which it then
// reduces. Always records what it saw. Driving thread only.
bool vulkanSlotUnchanged(VulkanSlotOwner& owner, uint32_t binding, const void* address,
                         int64_t length, int64_t& uploadBudget);

// Forgets what the binding's device buffer holds and what the upload skip
// saw, so nothing is taken for already uploaded: for a binding carrying
// other data (one a block slices or writes), and for a remade buffer.
void forgetSlotUploads(VulkanBindingSlot& slot);

// The binding's device-local buffer, kept while it holds `size` bytes and
// otherwise remade (forgetting the slot's upload records). Driving thread.
bool ensureSlotDeviceBuffer(VulkanSlotOwner& owner, uint32_t binding, int64_t size);

// Destroys the host buffer of one slot and clears its host fields (buffer,
// memory, address, capacity, imported block). Caller holds slotLock.
void releaseSlotHostBuffer(VulkanBindingSlot& slot);

// Destroys every buffer of every slot and returns each slot to its state
// of a new worker: no handle survives, no record describes what is gone.
// Takes slotLock; the caller has no tile in flight.
void releaseVulkanSlots(VulkanSlotOwner& owner);

}  // namespace ot
