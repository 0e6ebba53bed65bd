// Vulkan buffers on the machine's driver: the three kinds, in-place import
// at the device's alignment (and its refusals), the host buffer of a
// binding slot with its fallback and retry, the worker registry, and
// imported buffers released by free hooks, also from another thread and
// only after the work in flight on them finished.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_entry_swap.h"
#include "gpu/vulkan/tests/vulkan_test_kernels.h"
#include "gpu/vulkan/vulkan_buffers.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "gpu/vulkan/vulkan_registry.h"
#include "par/host_array/host_array.h"
#include "par/host_array/host_array_free_hooks.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

using testing::CaptureStdout;

int calls = 0;  // of the counting stand-ins below

VKAPI_ATTR VkResult VKAPI_CALL countingCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator,
                                                    VkBuffer* buffer) {
  ++calls;
  return OT_REAL_VULKAN_ENTRY(vkCreateBuffer)(device, info, allocator, buffer);
}

VKAPI_ATTR void VKAPI_CALL countingDestroyBuffer(VkDevice device, VkBuffer buffer,
                                                 const VkAllocationCallbacks* allocator) {
  ++calls;
  OT_REAL_VULKAN_ENTRY(vkDestroyBuffer)(device, buffer, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL failingBind(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL failingHostPointer(VkDevice, VkExternalMemoryHandleTypeFlagBits,
                                                  const void*, VkMemoryHostPointerPropertiesEXT*) {
  return VK_ERROR_INVALID_EXTERNAL_HANDLE;
}

int64_t importRounded(int64_t size) {
  auto alignment = static_cast<int64_t>(vulkanState().importAlignment);
  return (size + alignment - 1) / alignment * alignment;
}

class VulkanBuffersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first opening (lavapipe's threads); later it stays.
    setenv("OT_PAR_REPORT", "1", 0);
    OT_REQUIRE_VULKAN_DEVICE();
  }
  VulkanState& s = vulkanState();
};

TEST_F(VulkanBuffersTest, CreateMakesAtLeastFourBytesAndCleansUpAFailure) {
  VkBuffer buffer;
  VkDeviceMemory memory;
  void* mapped = nullptr;
  ASSERT_TRUE(createVulkanBuffer(0, false, buffer, memory, &mapped));
  VkMemoryRequirements needs{};
  s.vk.vkGetBufferMemoryRequirements(s.device, buffer, &needs);
  EXPECT_GE(needs.size, 4u);
  ASSERT_NE(mapped, nullptr);
  std::memset(mapped, 0x5A, 4);  // the mapping holds the 4 bytes
  destroyVulkanBuffer(buffer, memory);
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(memory, VK_NULL_HANDLE);

  ASSERT_TRUE(createVulkanBuffer(1 << 20, true, buffer, memory, nullptr));
  destroyVulkanBuffer(buffer, memory);

  EXPECT_FALSE(createVulkanBuffer(-1, false, buffer, memory, &mapped));
  EXPECT_EQ(buffer, VK_NULL_HANDLE);

  // A failure after the buffer was made destroys it and leaves nothing.
  OT_SWAP_VULKAN_ENTRY(bind, vkBindBufferMemory, failingBind);
  OT_SWAP_VULKAN_ENTRY(destroy, vkDestroyBuffer, countingDestroyBuffer);
  calls = 0;
  EXPECT_FALSE(createVulkanBuffer(4096, false, buffer, memory, &mapped));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(memory, VK_NULL_HANDLE);
  EXPECT_EQ(mapped, nullptr);
}

TEST_F(VulkanBuffersTest, DeviceBufferIsKeptWhileLargeEnoughAndRemadeWhenNot) {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  int64_t capacity = 0;
  ASSERT_TRUE(ensureDeviceBuffer(4096, true, buffer, memory, nullptr, capacity));
  EXPECT_EQ(capacity, 4096);
  OT_SWAP_VULKAN_ENTRY(create, vkCreateBuffer, countingCreateBuffer);
  calls = 0;
  ASSERT_TRUE(ensureDeviceBuffer(1000, true, buffer, memory, nullptr, capacity));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(capacity, 4096);
  ASSERT_TRUE(ensureDeviceBuffer(8192, true, buffer, memory, nullptr, capacity));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capacity, 8192);
  // The capacity is the size asked for, not the 4-byte minimum.
  void* mapped = nullptr;
  VkBuffer small = VK_NULL_HANDLE;
  VkDeviceMemory smallMemory = VK_NULL_HANDLE;
  int64_t smallCapacity = 0;
  ASSERT_TRUE(ensureDeviceBuffer(0, false, small, smallMemory, &mapped, smallCapacity));
  EXPECT_EQ(smallCapacity, 0);
  EXPECT_NE(mapped, nullptr);
  destroyVulkanBuffer(buffer, memory);
  destroyVulkanBuffer(small, smallMemory);
}

TEST_F(VulkanBuffersTest, ImportRoundsToTheDeviceAlignmentAndRefusesBeforeAnyCall) {
  ASSERT_TRUE(s.hostImport);
  LargeArrayPtr array(allocLargeArray(100000, 1, nullptr));
  ASSERT_NE(array, nullptr);
  VkBuffer buffer;
  VkDeviceMemory memory;
  {
    OT_SWAP_VULKAN_ENTRY(create, vkCreateBuffer, countingCreateBuffer);
    calls = 0;
    EXPECT_FALSE(importHostMemory(static_cast<char*>(array.get()) + 1, 4096, buffer, memory));
    EXPECT_FALSE(importHostMemory(array.get(), 0, buffer, memory));
    EXPECT_FALSE(importHostMemory(array.get(), -4096, buffer, memory));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
  }
  CaptureStdout output;
  ASSERT_TRUE(importHostMemory(array.get(), 100000, buffer, memory));
  EXPECT_EQ(output.finish(),
            "par: " + std::to_string(importRounded(100000)) + " bytes shared in place\n");
  destroyVulkanBuffer(buffer, memory);

  // A pointer the device will not import leaves nothing behind.
  OT_SWAP_VULKAN_ENTRY(pointer, vkGetMemoryHostPointerPropertiesEXT, failingHostPointer);
  OT_SWAP_VULKAN_ENTRY(destroy, vkDestroyBuffer, countingDestroyBuffer);
  calls = 0;
  EXPECT_FALSE(importHostMemory(array.get(), 100000, buffer, memory));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(memory, VK_NULL_HANDLE);
}

TEST_F(VulkanBuffersTest, HostBufferImportsALargeArrayAndMapsEverythingElse) {
  VulkanSlotOwner owner;
  LargeArrayPtr array(allocLargeArray(1 << 20, 1, nullptr));
  ASSERT_TRUE(ensureHostBuffer(owner, array.get(), 1 << 20, 1));
  VulkanBindingSlot& imported = owner.slots[1];
  EXPECT_EQ(imported.importedBlock, array.get());
  EXPECT_EQ(imported.hostAddress, array.get());
  EXPECT_EQ(imported.hostCapacity, 1 << 20);
  EXPECT_TRUE(owner.inRegistry.load());
  EXPECT_EQ(largeArrayHeader(array.get())->freeHook, &runFreeHooks);

  // No block, or memory that is not a registered large array: mapped.
  ASSERT_TRUE(ensureHostBuffer(owner, nullptr, 48, 0));
  EXPECT_EQ(owner.slots[0].importedBlock, nullptr);
  EXPECT_NE(owner.slots[0].hostAddress, nullptr);
  std::unique_ptr<void, decltype(&std::free)> heap(std::aligned_alloc(65536, 65536), &std::free);
  ASSERT_TRUE(ensureHostBuffer(owner, heap.get(), 65536, 2));
  EXPECT_EQ(owner.slots[2].importedBlock, nullptr);
  EXPECT_NE(owner.slots[2].hostAddress, heap.get());

  // An import that would reach past the array's own 16 KiB units is mapped.
  LargeArrayPtr unit(allocLargeArray(16384, 1, nullptr));
  ASSERT_TRUE(ensureHostBuffer(owner, unit.get(), 16384 + 4, 3));
  EXPECT_EQ(owner.slots[3].importedBlock, nullptr);
  // So is an address inside a large array: no free hook would ever name it,
  // and rounding its remaining bytes up to whole units reaches past the end.
  char* inside = static_cast<char*>(array.get()) + 16384;
  for (int64_t size : {(1 << 20) - 16384, 1 << 20}) {
    ASSERT_TRUE(ensureHostBuffer(owner, inside, size, 5));
    EXPECT_EQ(owner.slots[5].importedBlock, nullptr) << size;
    EXPECT_NE(owner.slots[5].hostAddress, inside) << size;
  }

  // The same request keeps the buffer; a larger one remakes it.
  VkBuffer kept = owner.slots[0].hostBuffer;
  {
    OT_SWAP_VULKAN_ENTRY(create, vkCreateBuffer, countingCreateBuffer);
    calls = 0;
    ASSERT_TRUE(ensureHostBuffer(owner, nullptr, 40, 0));
    ASSERT_TRUE(ensureHostBuffer(owner, array.get(), 1 << 20, 1));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(owner.slots[0].hostBuffer, kept);
    ASSERT_TRUE(ensureHostBuffer(owner, nullptr, 4096, 0));
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(owner.slots[0].hostCapacity, 4096);
  releaseVulkanSlots(owner);
}

TEST_F(VulkanBuffersTest, FailedImportFallsBackToAMappedBufferAndIsTriedAgain) {
  VulkanSlotOwner owner;
  LargeArrayPtr array(allocLargeArray(65536, 1, nullptr));
  {
    OT_SWAP_VULKAN_ENTRY(pointer, vkGetMemoryHostPointerPropertiesEXT, failingHostPointer);
    ASSERT_TRUE(ensureHostBuffer(owner, array.get(), 65536, 4));
  }
  EXPECT_EQ(owner.slots[4].importedBlock, nullptr);
  EXPECT_NE(owner.slots[4].hostAddress, array.get());
  EXPECT_FALSE(owner.inRegistry.load());
  ASSERT_TRUE(ensureHostBuffer(owner, array.get(), 65536, 4));
  EXPECT_EQ(owner.slots[4].importedBlock, array.get());
  EXPECT_EQ(owner.slots[4].hostAddress, array.get());
  EXPECT_TRUE(owner.inRegistry.load());
  releaseVulkanSlots(owner);
}

TEST_F(VulkanBuffersTest, FreeingABlockOnAnotherThreadClearsEverySlotImportingIt) {
  VulkanSlotOwner owner;
  VulkanSlotOwner bystander;
  void* shared = allocLargeArray(1 << 16, 4, nullptr);
  LargeArrayPtr other(allocLargeArray(1 << 16, 4, nullptr));
  ASSERT_TRUE(ensureHostBuffer(owner, shared, 1 << 18, 1));
  ASSERT_TRUE(ensureHostBuffer(owner, shared, 1 << 16, 2));
  ASSERT_TRUE(ensureHostBuffer(owner, other.get(), 1 << 18, 3));
  ASSERT_TRUE(ensureHostBuffer(bystander, nullptr, 4096, 1));
  ASSERT_EQ(owner.slots[2].importedBlock, shared);
  VkBuffer bystanderBuffer = bystander.slots[1].hostBuffer;

  std::thread freer([shared] { freeLargeArray(shared); });
  freer.join();
  for (uint32_t binding : {1u, 2u}) {
    const VulkanBindingSlot& slot = owner.slots[binding];
    EXPECT_EQ(slot.hostBuffer, VK_NULL_HANDLE) << binding;
    EXPECT_EQ(slot.hostMemory, VK_NULL_HANDLE) << binding;
    EXPECT_EQ(slot.hostAddress, nullptr) << binding;
    EXPECT_EQ(slot.hostCapacity, 0) << binding;
    EXPECT_EQ(slot.importedBlock, nullptr) << binding;
  }
  EXPECT_EQ(owner.slots[3].importedBlock, other.get());
  EXPECT_EQ(bystander.slots[1].hostBuffer, bystanderBuffer);
  releaseVulkanSlots(owner);
  releaseVulkanSlots(bystander);
}

TEST_F(VulkanBuffersTest, FreeHookOnAnotherThreadRunsWhileTheDriverRemakesOtherSlots) {
  // The driving thread keeps remaking slot 2 (an import, then a mapped
  // buffer, and again) while another thread frees the block of slot 1: the
  // hook must see each slot whole and clear only slot 1, whichever lock
  // each thread takes first.
  VulkanSlotOwner owner;
  void* freed = allocLargeArray(1 << 16, 1, nullptr);
  LargeArrayPtr kept(allocLargeArray(1 << 16, 1, nullptr));
  ASSERT_TRUE(ensureHostBuffer(owner, freed, 1 << 16, 1));
  std::atomic<bool> started{false};
  std::thread freer([&] {
    started.store(true);
    freeLargeArray(freed);
  });
  while (!started.load()) std::this_thread::yield();
  int wrong = 0;
  for (int i = 0; i < 64; ++i) {
    void* block = i % 2 == 0 ? kept.get() : nullptr;
    bool made = ensureHostBuffer(owner, block, 1 << 16, 2);
    wrong += made && owner.slots[2].importedBlock == block ? 0 : 1;
  }
  freer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(owner.slots[1].hostBuffer, VK_NULL_HANDLE);
  EXPECT_EQ(owner.slots[1].importedBlock, nullptr);
  EXPECT_NE(owner.slots[2].hostBuffer, VK_NULL_HANDLE);
  releaseVulkanSlots(owner);
}

TEST_F(VulkanBuffersTest, SeventeenthImportingWorkerIsNotRegisteredAndReleasesByHand) {
  std::vector<std::unique_ptr<VulkanSlotOwner>> owners;
  std::vector<LargeArrayPtr> arrays;
  for (uint32_t i = 0; i <= kVulkanRegistrySize; ++i) {
    owners.push_back(std::make_unique<VulkanSlotOwner>());
    arrays.emplace_back(allocLargeArray(65536, 1, nullptr));
    ASSERT_TRUE(ensureHostBuffer(*owners.back(), arrays.back().get(), 65536, 1));
    ASSERT_EQ(owners.back()->slots[1].importedBlock, arrays.back().get());
  }
  for (uint32_t i = 0; i < kVulkanRegistrySize; ++i) EXPECT_TRUE(owners[i]->inRegistry.load()) << i;
  VulkanSlotOwner& last = *owners.back();
  EXPECT_FALSE(last.inRegistry.load());
  ASSERT_TRUE(ensureHostBuffer(last, nullptr, 4096, 2));
  releaseImportedSlots(last);
  EXPECT_EQ(last.slots[1].hostBuffer, VK_NULL_HANDLE);
  EXPECT_EQ(last.slots[1].importedBlock, nullptr);
  EXPECT_NE(last.slots[2].hostBuffer, VK_NULL_HANDLE);  // a mapped slot stays

  // A worker that goes leaves its entry to the next one.
  releaseVulkanSlots(*owners.front());
  owners.front().reset();
  registerVulkanWorker(last);
  EXPECT_TRUE(last.inRegistry.load());
  for (auto& owner : owners) {
    if (owner) releaseVulkanSlots(*owner);
  }
}

TEST_F(VulkanBuffersTest, FreeHookWaitsForTheTileStillWritingTheBlock) {
  // A kernel writes a 16 MiB imported array; the array is freed while the
  // tile runs. The hook must not release the import (and the array's
  // memory must not go) before the tile's fence has signalled.
  constexpr int64_t kItems = 4 << 20;
  SourceView text = testing::spirvText(testing::double32Words(), " size=24 buf=0:0:4 buf=8:1:4");
  int32_t kernel = buildVulkanKernel(text);
  ASSERT_GE(kernel, 0);
  VulkanSlotOwner owner;
  LargeArrayPtr x(allocLargeArray(kItems, 4, nullptr));
  void* y = allocLargeArray(kItems, 4, nullptr);
  ASSERT_TRUE(ensureHostBuffer(owner, nullptr, 24, 0));
  ASSERT_TRUE(ensureHostBuffer(owner, x.get(), kItems * 4, 1));
  ASSERT_TRUE(ensureHostBuffer(owner, y, kItems * 4, 2));
  ASSERT_EQ(owner.slots[2].importedBlock, y);
  VkBuffer buffers[] = {owner.slots[0].hostBuffer, owner.slots[1].hostBuffer,
                        owner.slots[2].hostBuffer};
  testing::VulkanKernelRun run;
  ASSERT_TRUE(run.prepare(kernel, buffers));
  ParLayout layout;
  ASSERT_TRUE(run.record(layout, 0, kItems));
  ASSERT_TRUE(run.submit());
  {
    std::lock_guard<std::mutex> hold(owner.slotLock);
    owner.ringFences[0] = {run.fence(), true, 1};
  }
  freeLargeArray(y);
  EXPECT_EQ(s.vk.vkGetFenceStatus(s.device, run.fence()), VK_SUCCESS);
  EXPECT_EQ(owner.slots[2].hostBuffer, VK_NULL_HANDLE);
  EXPECT_EQ(owner.slots[1].importedBlock, x.get());
  releaseVulkanSlots(owner);
}

TEST_F(VulkanBuffersTest, ReleaseLeavesNoHandleAndNoRecord) {
  VulkanSlotOwner owner;
  LargeArrayPtr array(allocLargeArray(65536, 1, nullptr));
  ASSERT_TRUE(ensureHostBuffer(owner, array.get(), 65536, 1));
  ASSERT_TRUE(ensureSlotDeviceBuffer(owner, 1, 65536));
  VulkanBindingSlot& slot = owner.slots[1];
  slot.heldAddress = slot.lastAddress = array.get();
  slot.heldLength = slot.lastLength = 65536;
  slot.heldVersion = slot.lastVersion = 7;
  slot.skipUpload = true;
  slot.byteLength = 65536;
  releaseVulkanSlots(owner);
  EXPECT_EQ(slot.hostBuffer, VK_NULL_HANDLE);
  EXPECT_EQ(slot.hostMemory, VK_NULL_HANDLE);
  EXPECT_EQ(slot.hostAddress, nullptr);
  EXPECT_EQ(slot.hostCapacity, 0);
  EXPECT_EQ(slot.importedBlock, nullptr);
  EXPECT_EQ(slot.deviceBuffer, VK_NULL_HANDLE);
  EXPECT_EQ(slot.deviceMemoryHandle, VK_NULL_HANDLE);
  EXPECT_EQ(slot.deviceCapacity, 0);
  EXPECT_EQ(slot.heldAddress, nullptr);
  EXPECT_EQ(slot.heldVersion, -1);
  EXPECT_EQ(slot.lastAddress, nullptr);
  EXPECT_EQ(slot.lastVersion, -1);
  EXPECT_FALSE(slot.skipUpload);
  EXPECT_EQ(slot.byteLength, 0);
  // Freeing the block it imported finds nothing left to drop.
  array.reset();
  EXPECT_EQ(slot.hostBuffer, VK_NULL_HANDLE);
}

TEST_F(VulkanBuffersTest, RemadeDeviceBufferForgetsWhatTheOldOneHeld) {
  VulkanSlotOwner owner;
  ASSERT_TRUE(ensureSlotDeviceBuffer(owner, 5, 8192));
  VulkanBindingSlot& slot = owner.slots[5];
  int marker = 0;
  auto remember = [&] {
    slot.heldAddress = slot.lastAddress = &marker;
    slot.heldLength = slot.lastLength = 8192;
    slot.heldVersion = slot.lastVersion = 3;
  };
  remember();
  ASSERT_TRUE(ensureSlotDeviceBuffer(owner, 5, 4096));  // kept: the records stand
  EXPECT_EQ(slot.heldAddress, &marker);
  EXPECT_EQ(slot.lastVersion, 3);
  ASSERT_TRUE(ensureSlotDeviceBuffer(owner, 5, 16384));  // remade: forgotten
  EXPECT_EQ(slot.heldAddress, nullptr);
  EXPECT_EQ(slot.heldVersion, -1);
  EXPECT_EQ(slot.lastAddress, nullptr);
  EXPECT_EQ(slot.lastVersion, -1);
  releaseVulkanSlots(owner);
}

}  // namespace
}  // namespace ot
