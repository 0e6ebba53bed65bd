// ParVulkanWorker: the worker that runs a block's tiles on the process's one
// Vulkan device, up to three in flight. On a discrete GPU every binding
// lives in device memory and each tile moves its own slices through a
// staging buffer; on any other device the kernels use host-visible buffers,
// imported in place from large host arrays where the device can, and each
// tile's input slices are written into the mapped copies just before it is
// submitted (the daemon writes them after the block was prepared).
// Threads: one driving thread calls everything, except waitTile (the tile
// watch's thread, see vulkan_tile_ring.h) and deviceMemory, depth,
// tileFloor, name and isLost, which any thread may call (they change
// nothing). Free hooks of imported arrays reach the slots under slotLock
// (vulkan_binding_slot.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gpu/vulkan/vulkan_binding_slot.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "gpu/vulkan/vulkan_tile_ring.h"
#include "gpu/vulkan/vulkan_tile_slices.h"
#include "par/worker.h"

namespace ot {

// Items a tile should hold at least to be worth a submission here.
inline constexpr int64_t kVulkanTileFloor = 4096;

class ParVulkanWorker final : public ParWorker, public VulkanSlotOwner {
 public:
  ParVulkanWorker() = default;
  // Leaves the registry, waits for any work still on the device, and frees
  // the worker's Vulkan objects (its command buffers stay in the pool).
  ~ParVulkanWorker() override;

  bool isLost() override;
  int32_t depth() override { return kVulkanRingSlots; }
  void drain() override;
  // Waits for tiles a driver left in flight, then ends the block; the
  // handed-back tiles of a lost device go too (they hold the worker).
  void endBlock() override;
  int64_t tileFloor() override { return kVulkanTileFloor; }
  bool takesBlock(ParChunk& block, SourceView text, ParLayout* layout) override;
  // The device's display name; opens Vulkan when it is not open yet; ""
  // without a device.
  std::string name() override;
  ParTiles takeOrphanTiles() override;
  // Device-local heaps: their sizes, and what the memory budget leaves free
  // (0 free without VK_EXT_memory_budget); 0 and 0 before Vulkan is open.
  void deviceMemory(uint64_t& total, uint64_t& free) override;
  std::shared_ptr<ParTile> pollTile() override;
  bool prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                    int64_t tileItems) override;
  bool isUsable(int64_t nowMicros) override;
  // The block's first plain SPIR-V section.
  std::optional<SourceView> pickSource(SourceView text) override;
  // Refuses, unchanged, a tile that is empty, inverted, outside the block's
  // range or longer than prepareBlock's tile size (its slices and partials
  // would not fit the slot's buffers); and, until that tile is collected,
  // one whose slice of a written binding overlaps a tile's in flight.
  bool issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block, SourceView text,
                 ParLayout* layout) override;
  int64_t tileItemCap(const ParLayout& layout) override;
  bool waitTile(const ParTile& tile) override;
  bool isGpu() override { return true; }

  // "<ParVulkanWorker>(prepared, kernelIndex, bindingCount, inRegistry,
  // stagingBytes, uploadBytes, descriptorPool, poolKernel (its build's id), poolBindings,
  // commandsMade, nextSlot, oldestSlot, inFlight)".
  std::string describe() const override;

 private:
  // Block operations (vulkan_worker.cpp).
  bool runsOn(ParChunk& block, const ParLayout& layout, int32_t kernel) const;
  bool makeBindingBuffers(int64_t tileItems);
  bool fillHostBuffers();
  bool makeDescriptorsAndCommands();
  bool uploadWholeBindings();
  bool submitSlot(uint32_t s, std::shared_ptr<ParTile> tile);
  bool submitAndWait(uint32_t s);
  void releaseVulkanRun();
  void releaseRingBuffers();
  void dropBlock();
  uint32_t dataBindings() const { return 1 + useCount_; }

  // Tile operations (vulkan_tile_ring.cpp).
  bool tileFits(const ParTile& tile) const;
  bool bindingsStillThere();  // under slotLock
  bool overlapsWrittenInFlight(const ParTile& tile) const;
  bool recordUploads(uint32_t s, const ParTile& tile);
  bool recordCopyBack(uint32_t s, const ParTile& tile);
  bool copySlicesIn(const ParTile& tile);
  // Finishes the oldest tile; none when it was handed back instead
  // (handBackUnmerged).
  std::shared_ptr<ParTile> completeVulkanTile(uint32_t s);
  void handBackUnmerged(uint32_t s);
  void copySlicesOut(uint32_t s, const ParTile& tile);
  bool takeReductions(uint32_t s, ParTile& tile);
  // Each tile in flight, oldest first, once the device is done with it:
  // finished when its fence signalled and the device still ran its work,
  // else handed back (takeOrphanTiles).
  void handBackLostTiles();
  std::shared_ptr<ParTile> nextFinishedAfterLoss();
  void settleRing();
  void clearSlotTile(uint32_t s);
  // A binding the block both reads and writes is the host's memory itself.
  bool tileSharedInPlace();

  bool prepared_ = false;
  int32_t kernelIndex_ = 0;
  VulkanKernelHold kernel_;  // the prepared block's, until the block is dropped
  ParChunk* block_ = nullptr;      // the block being run, from prepareBlock to endBlock
  std::optional<ParLayout> layout_;  // the worker's own layout of it
  uint32_t bindingCount_ = 0;      // 1 + arrays + globals + reductions
  int64_t tileItems_ = 0;          // the prepared tile size: no tile may be longer
  std::array<VulkanBindingUse, kVulkanDataUses> uses_{};  // binding 1 + k is uses_[k]
  uint32_t useCount_ = 0;
  std::array<bool, kVulkanBindingSlots> slicedMark_{};   // staging path: tiles move slices
  std::array<bool, kVulkanBindingSlots> uploadSkipped_{};  // already on the device, unchanged
  int64_t stagingBytes_ = 0;  // each slot's staging buffer, for one tile both ways
  int64_t uploadBytes_ = 0;   // where the copy-back area starts
  std::array<int64_t, kParLayoutSlots> partialBytes_{};  // one tile's partials per reduction
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;     // sets of the current kernel
  uint64_t poolKernel_ = 0;  // the id of the kernel the pool's sets were made for
  uint32_t poolBindings_ = 0;
  bool commandsMade_ = false;  // the slots' fences exist (command buffers are kept)
  std::array<VulkanRingSlot, kVulkanRingSlots> ring_;
  uint32_t nextSlot_ = 0;
  uint32_t oldestSlot_ = 0;
  uint32_t inFlight_ = 0;
  ParTiles failedTiles_;  // handed back after a device loss, until taken
  ParTiles finishedAfterLoss_;  // completed on the device that was then lost, for pollTile
};

// The worker set's entry: a new Vulkan worker, made without opening Vulkan
// (its name() does). It takes blocks only once the device opened.
std::shared_ptr<ParWorker> makeVulkanWorker();

}  // namespace ot
