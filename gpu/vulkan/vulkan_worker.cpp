#include "gpu/vulkan/vulkan_worker.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "gpu/vulkan/vulkan_buffers.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_dispatch.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "gpu/vulkan/vulkan_kernel_header.h"
#include "gpu/vulkan/vulkan_registry.h"
#include "par/host_array/host_array_regions.h"
#include "par/host_array/host_array_version.h"
#include "runtime/base/report.h"

namespace ot {

namespace {

// Staging buffers grow in these steps, and are never smaller.
constexpr int64_t kStagingUnit = 4096;

bool vulkanOpen() {
  return vulkanState().state.load(std::memory_order_acquire) == kVulkanReady;
}

// value (>= 0) rounded up to a multiple of unit; false when it overflows.
bool roundUpTo(int64_t value, int64_t unit, int64_t& rounded) {
  if (value < 0 || __builtin_add_overflow(value, unit - 1, &rounded)) return false;
  rounded -= rounded % unit;
  return true;
}

bool ensureMapped(VulkanMappedBuffer& b, int64_t size) {
  return ensureDeviceBuffer(size, false, b.buffer, b.memory, &b.mapped, b.capacity);
}

bool ensureLocal(VulkanLocalBuffer& b, int64_t size) {
  return ensureDeviceBuffer(size, true, b.buffer, b.memory, nullptr, b.capacity);
}

void destroyMapped(VulkanMappedBuffer& b) {
  destroyVulkanBuffer(b.buffer, b.memory);
  b.mapped = nullptr;
  b.capacity = 0;
}

void destroyLocal(VulkanLocalBuffer& b) {
  destroyVulkanBuffer(b.buffer, b.memory);
  b.capacity = 0;
}

// What the binding's device buffer holds as a whole upload is gone: it
// receives slices from now on.
void forgetWholeUpload(VulkanBindingSlot& slot) {
  slot.heldAddress = nullptr;
  slot.heldLength = 0;
  slot.heldVersion = -1;
}

}  // namespace

ParVulkanWorker::~ParVulkanWorker() {
  unregisterVulkanWorker(*this);
  if (vulkanOpen()) releaseVulkanRun();
}

bool ParVulkanWorker::isLost() { return vulkanDeviceLost(); }

bool ParVulkanWorker::isUsable(int64_t /*nowMicros*/) { return !vulkanDeviceLost(); }

std::string ParVulkanWorker::name() { return vulkanDeviceName(); }

std::optional<SourceView> ParVulkanWorker::pickSource(SourceView text) {
  return findSourceSection(text, "spirv", false, false);
}

int64_t ParVulkanWorker::tileItemCap(const ParLayout& layout) {
  return vulkanOpen() && vulkanState().discrete ? vulkanTileLength(layout) : 0;
}

ParTiles ParVulkanWorker::takeOrphanTiles() {
  ParTiles orphans;
  orphans.swap(failedTiles_);
  return orphans;
}

void ParVulkanWorker::deviceMemory(uint64_t& total, uint64_t& free) {
  total = 0;
  free = 0;
  if (!vulkanOpen()) return;
  VulkanState& s = vulkanState();
  // Without the budget extension the heaps are the opening's, and nothing
  // counts as free.
  const bool budgeted = s.hasMemoryBudget;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
  budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  properties.pNext = &budget;
  properties.memoryProperties = s.memoryProperties;
  if (budgeted) s.vk.vkGetPhysicalDeviceMemoryProperties2(s.physicalDevice, &properties);
  const VkPhysicalDeviceMemoryProperties& heaps = properties.memoryProperties;
  for (uint32_t h = 0; h < std::min<uint32_t>(heaps.memoryHeapCount, VK_MAX_MEMORY_HEAPS); ++h) {
    if (!(heaps.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    total += heaps.memoryHeaps[h].size;
    if (budgeted && budget.heapUsage[h] < budget.heapBudget[h]) {
      free += budget.heapBudget[h] - budget.heapUsage[h];
    }
  }
}

// What takesBlock and prepareBlock both ask of the worker's own layout
// beyond its building: the kernel's bindings match it; a device reduction
// counts its partials in groups of 256 (so its kernel must run groups of
// 256); footprints go forward (a negative stride or an end before its
// begin would give slices and staging sizes below zero); every binding fits
// one storage range; and every array written whole can be shared in place
// (nothing would copy it back), which a named global never is.
bool ParVulkanWorker::runsOn(ParChunk& block, const ParLayout& l, int32_t kernel) const {
  const VulkanKernel* entry = vulkanKernelAt(kernel);
  if (entry == nullptr ||
      entry->bindingCount != static_cast<int32_t>(1 + l.arrayCount + l.globalCount + l.reductionCount) ||
      (l.devred && entry->workgroupSize != 256) || !vulkanStorageRangeFits(l.argsSize)) {
    return false;
  }
  std::array<VulkanBindingUse, kVulkanDataUses> uses;
  uint32_t count = 0;
  bindingUsesOf(block.argsBase(), l, uses, count);
  const VulkanState& s = vulkanState();
  for (uint32_t k = 0; k < count; ++k) {
    const VulkanBindingUse& use = uses[k];
    if (!vulkanStorageRangeFits(use.bytes)) return false;
    if (use.sliced && (use.stride < 0 || use.end < use.begin)) return false;
    if (!use.readOnly && !use.sliced &&
        (use.global || !s.hostImport || s.discrete || !isAllocationStart(use.host))) {
      return false;
    }
  }
  return true;
}

bool ParVulkanWorker::takesBlock(ParChunk& block, SourceView text, ParLayout* layout) {
  if (layout == nullptr || vulkanDeviceLost()) return false;
  const std::string device = name();
  std::optional<SourceView> section = pickVariantSection(text, "spirv", false, device);
  if (!section || !vulkanInit() || vulkanCannotRun(*section, 0, layout->items)) return false;
  std::optional<ParLayout> own =
      buildLayout(block, *section, 0, layout->items, layout->rangeLo, layout->rangeHi);
  if (!own) return false;
  const VulkanKernelHold kernel(*section);
  return kernel.index() >= 0 && runsOn(block, *own, kernel.index());
}

bool ParVulkanWorker::prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                                   int64_t tileItems) {
  if (vulkanDeviceLost()) return false;
  prepared_ = false;
  // A tile of no items would size every buffer for nothing.
  if (layout == nullptr || tileItems < 1 || !vulkanInit()) return false;
  const std::string device = name();
  std::optional<SourceView> section = pickVariantSection(text, "spirv", false, device);
  VulkanKernelHold kernel = section ? VulkanKernelHold(*section) : VulkanKernelHold();
  kernelIndex_ = kernel.index();
  if (kernelIndex_ < 0) return false;
  // Tiles a driver left in flight hold buffers this block may remake, and
  // the kernel they run until they are settled.
  settleRing();
  kernel_ = std::move(kernel);
  block_ = &block;
  layout_ = buildLayout(block, *section, 0, layout->items, layout->rangeLo, layout->rangeHi);
  if (!layout_ || !runsOn(block, *layout_, kernelIndex_)) {
    dropBlock();
    return false;
  }
  ParLayout& l = *layout_;
  noteBlockWrites(block.argsBase(), l);
  bindingUsesOf(block.argsBase(), l, uses_, useCount_);
  bindingCount_ = dataBindings() + l.reductionCount;
  tileItems_ = tileItems;
  slots[0].byteLength = l.argsSize;
  for (uint32_t k = 0; k < useCount_; ++k) slots[1 + k].byteLength = uses_[k].bytes;

  // The geometry of one full tile sizes the partials of every tile.
  l.threadCap = kernelWorkgroupSize(kernelIndex_) * kMaxDispatchGroups;
  bool ok = setLaunchGeometry(l, 0, tileItems);
  for (uint32_t r = 0; r < l.reductionCount && ok; ++r) {
    int64_t bytes;
    ok = !__builtin_mul_overflow(l.reductionStride[r], l.groups, &bytes) &&
         roundUpTo(bytes, 4, partialBytes_[r]) && vulkanStorageRangeFits(partialBytes_[r]);
  }
  stagingBytes_ = 0;
  uploadBytes_ = 0;
  slicedMark_.fill(false);
  uploadSkipped_.fill(false);
  for (VulkanBindingSlot& slot : slots) slot.skipUpload = false;

  ok = ok && makeBindingBuffers(tileItems) && fillHostBuffers() && makeDescriptorsAndCommands() &&
       (!vulkanState().discrete || uploadWholeBindings());
  nextSlot_ = oldestSlot_ = inFlight_ = 0;
  prepared_ = ok;
  if (!ok) releaseVulkanRun();
  return ok;
}

// The slices one tile moves and the staging buffers for them (staging path),
// each binding's buffers, the first-upload skip, the partial buffers.
bool ParVulkanWorker::makeBindingBuffers(int64_t tileItems) {
  VulkanState& s = vulkanState();
  if (s.discrete) {
    uint64_t total = 0;
    uint64_t free = 0;
    deviceMemory(total, free);
    auto uploadBudget = static_cast<int64_t>(std::min<uint64_t>(free / 4, INT64_MAX));
    int64_t extra = 0;  // the copy-back bytes of one tile
    for (uint32_t k = 0; k < useCount_; ++k) {
      const VulkanBindingUse& use = uses_[k];
      const uint32_t b = 1 + k;
      if (!use.sliced) continue;
      if (use.readOnly && vulkanSlotUnchanged(*this, b, use.host, use.bytes, uploadBudget)) {
        slots[b].skipUpload = true;
        continue;
      }
      slicedMark_[b] = true;
      int64_t bytes = sliceBytesAtMost(use, tileItems);
      if ((!use.sendsNothing() && __builtin_add_overflow(uploadBytes_, bytes, &uploadBytes_)) ||
          (!use.readOnly && __builtin_add_overflow(extra, bytes, &extra))) {
        return false;
      }
    }
    int64_t both;
    if (__builtin_add_overflow(uploadBytes_, extra, &both) ||
        !roundUpTo(std::max<int64_t>(both, 1), kStagingUnit, stagingBytes_)) {
      return false;
    }
    for (VulkanRingSlot& slot : ring_) {
      if (!ensureMapped(slot.staging, stagingBytes_)) return false;
    }
  }
  // A device buffer that takes slices, or that kernels write, holds nothing
  // a later block could skip uploading.
  for (uint32_t k = 0; k < useCount_; ++k) {
    VulkanBindingSlot& slot = slots[1 + k];
    if (!uses_[k].readOnly) {
      forgetSlotUploads(slot);
    } else if (slicedMark_[1 + k]) {
      forgetWholeUpload(slot);
    }
  }
  for (uint32_t b = 0; b < dataBindings(); ++b) {
    int64_t length;
    if (!roundUpTo(slots[b].byteLength, 4, length)) return false;
    if (!slicedMark_[b]) {
      const VulkanBindingUse* use = b >= 1 ? &uses_[b - 1] : nullptr;
      void* candidate = use != nullptr && s.hostImport && !s.discrete && isAllocationStart(use->host)
                            ? use->host
                            : nullptr;
      if (!ensureHostBuffer(*this, candidate, length, b)) return false;
      // An array written whole is copied back by nobody: it must be the
      // host memory itself, or its results would be lost.
      if (use != nullptr && !use->readOnly && !use->sliced) {
        std::lock_guard<std::mutex> hold(slotLock);
        if (slots[b].importedBlock == nullptr || slots[b].importedBlock != use->host) return false;
      }
    }
    if (s.discrete && !ensureSlotDeviceBuffer(*this, b, length)) return false;
  }
  if (s.discrete) {
    for (uint32_t k = 0; k < useCount_; ++k) {
      const VulkanBindingUse& use = uses_[k];
      const uint32_t b = 1 + k;
      if (slicedMark_[b]) continue;
      int64_t version = use.readOnly && use.bytes >= kVulkanUnchangedMinimum
                            ? hostArrayVersion(use.host)
                            : -1;
      VulkanBindingSlot& slot = slots[b];
      if (version != -1 && slot.heldAddress == use.host && slot.heldLength == use.bytes &&
          slot.heldVersion == version) {
        uploadSkipped_[b] = true;
        logReport("par: %s: %lld bytes already on the GPU, unchanged since",
                  s.deviceName.c_str(), static_cast<long long>(use.bytes));
        continue;
      }
      slot.heldAddress = version == -1 ? nullptr : use.host;
      slot.heldLength = use.bytes;
      slot.heldVersion = version;
    }
  }
  for (VulkanRingSlot& slot : ring_) {
    for (uint32_t r = 0; r < layout_->reductionCount; ++r) {
      if (!ensureMapped(slot.partials[r], partialBytes_[r]) ||
          (s.discrete && !ensureLocal(slot.devicePartials[r], partialBytes_[r]))) {
        return false;
      }
    }
  }
  return true;
}

// The argument record, and every whole binding whose buffer is a copy.
bool ParVulkanWorker::fillHostBuffers() {
  std::lock_guard<std::mutex> hold(slotLock);
  VulkanBindingSlot& record = slots[0];
  if (!copyInside(record.hostAddress, record.hostCapacity, 0, block_->argsBase(),
                  block_->argsBytes(), 0, layout_->argsSize)) {
    return false;
  }
  for (uint32_t k = 0; k < useCount_; ++k) {
    const uint32_t b = 1 + k;
    const VulkanBindingUse& use = uses_[k];
    VulkanBindingSlot& slot = slots[b];
    if (slicedMark_[b] || uploadSkipped_[b] || slot.hostAddress == use.host) continue;
    if (!copyInside(slot.hostAddress, slot.hostCapacity, 0, use.host, use.bytes, 0, use.bytes)) {
      return false;
    }
  }
  return true;
}

bool ParVulkanWorker::makeDescriptorsAndCommands() {
  VulkanState& s = vulkanState();
  const VulkanKernel* kernel = vulkanKernelAt(kernelIndex_);
  if (kernel == nullptr) return false;
  // Sets of a kernel that was let go must not be written again: the pool
  // follows the kernel's build, not its index.
  if (descriptorPool_ != VK_NULL_HANDLE &&
      (poolKernel_ != kernel->id || poolBindings_ != bindingCount_)) {
    s.vk.vkDestroyDescriptorPool(s.device, descriptorPool_, nullptr);
    descriptorPool_ = VK_NULL_HANDLE;
    for (VulkanRingSlot& slot : ring_) slot.descriptors = VK_NULL_HANDLE;
  }
  if (descriptorPool_ == VK_NULL_HANDLE) {
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kVulkanRingSlots * bindingCount_};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = kVulkanRingSlots;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    if (s.vk.vkCreateDescriptorPool(s.device, &info, nullptr, &descriptorPool_) != VK_SUCCESS) {
      descriptorPool_ = VK_NULL_HANDLE;
      return false;
    }
    poolKernel_ = kernel->id;
    poolBindings_ = bindingCount_;
    for (VulkanRingSlot& slot : ring_) {
      VkDescriptorSetAllocateInfo allocate{};
      allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      allocate.descriptorPool = descriptorPool_;
      allocate.descriptorSetCount = 1;
      allocate.pSetLayouts = &kernel->setLayout;
      if (s.vk.vkAllocateDescriptorSets(s.device, &allocate, &slot.descriptors) != VK_SUCCESS) {
        slot.descriptors = VK_NULL_HANDLE;
        return false;
      }
    }
  }
  std::vector<VkDescriptorBufferInfo> buffers(bindingCount_);
  std::vector<VkWriteDescriptorSet> writes(bindingCount_);
  for (uint32_t i = 0; i < kVulkanRingSlots; ++i) {
    VulkanRingSlot& slot = ring_[i];
    {
      std::lock_guard<std::mutex> hold(slotLock);
      for (uint32_t b = 0; b < dataBindings(); ++b) {
        buffers[b] = {s.discrete ? slots[b].deviceBuffer : slots[b].hostBuffer, 0, VK_WHOLE_SIZE};
      }
    }
    for (uint32_t r = 0; r < layout_->reductionCount; ++r) {
      buffers[dataBindings() + r] = {
          s.discrete ? slot.devicePartials[r].buffer : slot.partials[r].buffer, 0, VK_WHOLE_SIZE};
    }
    for (uint32_t b = 0; b < bindingCount_; ++b) {
      writes[b] = VkWriteDescriptorSet{};
      writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[b].dstSet = slot.descriptors;
      writes[b].dstBinding = b;
      writes[b].descriptorCount = 1;
      writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[b].pBufferInfo = &buffers[b];
    }
    s.vk.vkUpdateDescriptorSets(s.device, bindingCount_, writes.data(), 0, nullptr);
    if (commandsMade_) continue;
    if (slot.commands == VK_NULL_HANDLE) {
      VkCommandBufferAllocateInfo allocate{};
      allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
      allocate.commandPool = s.commandPool;
      allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      allocate.commandBufferCount = 1;
      if (s.vk.vkAllocateCommandBuffers(s.device, &allocate, &slot.commands) != VK_SUCCESS) {
        slot.commands = VK_NULL_HANDLE;
        return false;
      }
    }
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (s.vk.vkCreateFence(s.device, &fenceInfo, nullptr, &fence) != VK_SUCCESS) return false;
    std::lock_guard<std::mutex> ringHold(slot.lock);
    std::lock_guard<std::mutex> hold(slotLock);
    ringFences[i].fence = fence;
  }
  commandsMade_ = true;
  return true;
}

// The staging path's upload of every whole binding (the argument record
// always), in one submission that the device finishes before tiles run.
bool ParVulkanWorker::uploadWholeBindings() {
  VulkanState& s = vulkanState();
  VkCommandBuffer commands = ring_[0].commands;
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if ((s.vk.vkResetCommandBuffer != nullptr && s.vk.vkResetCommandBuffer(commands, 0) != VK_SUCCESS) ||
      s.vk.vkBeginCommandBuffer(commands, &begin) != VK_SUCCESS) {
    return false;
  }
  bool ok = true;
  for (uint32_t b = 0; b < dataBindings() && ok; ++b) {
    if (slicedMark_[b] || uploadSkipped_[b]) continue;
    int64_t length = 0;
    ok = roundUpTo(slots[b].byteLength, 4, length) && length <= slots[b].hostCapacity &&
         length <= slots[b].deviceCapacity;
    VkBufferCopy region{0, 0, static_cast<VkDeviceSize>(length)};
    if (ok && length > 0) {
      s.vk.vkCmdCopyBuffer(commands, slots[b].hostBuffer, slots[b].deviceBuffer, 1, &region);
    }
  }
  return s.vk.vkEndCommandBuffer(commands) == VK_SUCCESS && ok && submitAndWait(0);
}

bool ParVulkanWorker::submitAndWait(uint32_t s) {
  if (!submitSlot(s, nullptr)) return false;
  VulkanState& state = vulkanState();
  VkFence fence = ringFences[s].fence;
  return checkVulkanResult(state.vk.vkWaitForFences(state.device, 1, &fence, VK_TRUE, UINT64_MAX)) ==
         VK_SUCCESS;
}

bool ParVulkanWorker::submitSlot(uint32_t s, std::shared_ptr<ParTile> tile) {
  VulkanState& state = vulkanState();
  VulkanRingSlot& slot = ring_[s];
  std::lock_guard<std::mutex> ringHold(slot.lock);
  // A free hook waits only for the tiles it finds in flight: from the check
  // of the bindings until the fence holds the tile, it must not drop one.
  std::lock_guard<std::mutex> hold(slotLock);
  if (tile && !bindingsStillThere()) return false;
  VkFence fence = ringFences[s].fence;
  if (state.vk.vkResetFences(state.device, 1, &fence) != VK_SUCCESS) return false;
  VkSubmitInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  info.commandBufferCount = 1;
  info.pCommandBuffers = &slot.commands;
  if (!submitToVulkanQueue(info, fence)) return false;
  if (tile) {
    slot.tile = std::move(tile);
    ringFences[s].holdsTile = true;
    ++ringFences[s].issued;
  }
  return true;
}

void ParVulkanWorker::releaseRingBuffers() {
  VulkanState& s = vulkanState();
  for (uint32_t i = 0; i < kVulkanRingSlots; ++i) {
    VulkanRingSlot& slot = ring_[i];
    {
      std::lock_guard<std::mutex> ringHold(slot.lock);
      std::lock_guard<std::mutex> hold(slotLock);
      if (ringFences[i].fence != VK_NULL_HANDLE) {
        s.vk.vkDestroyFence(s.device, ringFences[i].fence, nullptr);
      }
      ringFences[i].fence = VK_NULL_HANDLE;
      ringFences[i].holdsTile = false;
    }
    destroyMapped(slot.staging);
    for (VulkanMappedBuffer& b : slot.partials) destroyMapped(b);
    for (VulkanLocalBuffer& b : slot.devicePartials) destroyLocal(b);
  }
}

void ParVulkanWorker::releaseVulkanRun() {
  settleRing();
  releaseRingBuffers();
  releaseVulkanSlots(*this);
  if (descriptorPool_ != VK_NULL_HANDLE) {
    VulkanState& s = vulkanState();
    s.vk.vkDestroyDescriptorPool(s.device, descriptorPool_, nullptr);
  }
  descriptorPool_ = VK_NULL_HANDLE;
  for (VulkanRingSlot& slot : ring_) slot.descriptors = VK_NULL_HANDLE;
  poolKernel_ = 0;
  poolBindings_ = 0;
  stagingBytes_ = uploadBytes_ = 0;
  partialBytes_.fill(0);
  // The command buffers stay for the next preparation: nothing can free
  // them back to the pool.
  commandsMade_ = false;
  prepared_ = false;
  dropBlock();
}

void ParVulkanWorker::dropBlock() {
  kernel_.reset();
  block_ = nullptr;
  layout_.reset();
  useCount_ = 0;
  uses_.fill(VulkanBindingUse{});
}

void ParVulkanWorker::endBlock() {
  if (inFlight_ > 0) drain();
  if (block_ != nullptr && layout_) noteBlockWrites(block_->argsBase(), *layout_);
  // Unregistered, the worker would not hear that an imported block is freed.
  if (!inRegistry.load(std::memory_order_relaxed)) releaseImportedSlots(*this);
  prepared_ = false;
  dropBlock();
  failedTiles_.clear();
  finishedAfterLoss_.clear();
}

std::string ParVulkanWorker::describe() const {
  char text[320];
  std::snprintf(text, sizeof text,
                "<ParVulkanWorker>(%d, %d, %u, %d, %lld, %lld, %#llx, %llu, %u, %d, %u, %u, %u)",
                prepared_ ? 1 : 0, kernelIndex_, bindingCount_,
                inRegistry.load(std::memory_order_relaxed) ? 1 : 0,
                static_cast<long long>(stagingBytes_), static_cast<long long>(uploadBytes_),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(descriptorPool_)),
                static_cast<unsigned long long>(poolKernel_), poolBindings_, commandsMade_ ? 1 : 0, nextSlot_, oldestSlot_,
                inFlight_);
  return text;
}

std::shared_ptr<ParWorker> makeVulkanWorker() { return std::make_shared<ParVulkanWorker>(); }

}  // namespace ot
