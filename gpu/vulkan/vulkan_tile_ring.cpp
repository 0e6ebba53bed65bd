// The tile operations of ParVulkanWorker: issue, poll, wait, drain, and the
// hand-back of the tiles in flight when the device is lost.
#include <span>
#include <vector>

#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_dispatch.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/written_slices.h"
#include "runtime/base/clock.h"
#include "runtime/base/log.h"

namespace ot {

namespace {

void barrier(VkCommandBuffer commands, VkPipelineStageFlags from, VkPipelineStageFlags to,
             VkAccessFlags written, VkAccessFlags used) {
  VkMemoryBarrier memory{};
  memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  memory.srcAccessMask = written;
  memory.dstAccessMask = used;
  vulkanState().vk.vkCmdPipelineBarrier(commands, from, to, 0, 1, &memory, 0, nullptr, 0, nullptr);
}

void setTileGeometry(ParLayout& layout, int32_t kernel, int64_t lo, int64_t hi, bool& ok) {
  layout.threadCap = kernelWorkgroupSize(kernel) * kMaxDispatchGroups;
  ok = setLaunchGeometry(layout, lo, hi);
}

// Waits for the fence however the device fares: a lost device answers at
// once, and one that OT_PAR_VULKAN_LOSE marked lost still runs its work.
void waitOut(VkFence fence) {
  VulkanState& s = vulkanState();
  if (fence != VK_NULL_HANDLE) s.vk.vkWaitForFences(s.device, 1, &fence, VK_TRUE, UINT64_MAX);
}

}  // namespace

bool ParVulkanWorker::tileFits(const ParTile& tile) const {
  int64_t items;
  return !__builtin_sub_overflow(tile.hi, tile.lo, &items) && items >= 1 && items <= tileItems_ &&
         tile.lo >= layout_->rangeLo && tile.hi <= layout_->rangeHi;
}

// A free hook may have dropped an imported buffer that the descriptor sets
// still name (its program freed an array the block uses); no tile may run
// on it. The caller holds slotLock.
bool ParVulkanWorker::bindingsStillThere() {
  if (vulkanState().discrete) return true;
  for (uint32_t b = 0; b < dataBindings(); ++b) {
    if (slots[b].hostBuffer == VK_NULL_HANDLE) return false;
  }
  return true;
}

// A tile whose slice of a written binding overlaps that of a tile in flight
// must wait for it (par/written_slices.h): its copy in (or upload) would put
// the host's bytes over what the other tile writes before that tile is
// collected.
bool ParVulkanWorker::overlapsWrittenInFlight(const ParTile& tile) const {
  for (uint32_t j = 0; j < inFlight_; ++j) {
    const ParTile* other = ring_[(oldestSlot_ + j) % kVulkanRingSlots].tile.get();
    if (other != nullptr && writtenSlicesOverlap(*layout_, tile, *other)) return true;
  }
  return false;
}

bool ParVulkanWorker::issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& /*block*/,
                                SourceView /*text*/, ParLayout* /*layout*/) {
  if (!prepared_ || inFlight_ >= kVulkanRingSlots || vulkanDeviceLost() || !tile || !tileFits(*tile) ||
      overlapsWrittenInFlight(*tile)) {
    return false;
  }
  VulkanState& s = vulkanState();
  const uint32_t slot = nextSlot_;
  bool ok = true;
  setTileGeometry(*layout_, kernelIndex_, tile->lo, tile->hi, ok);
  VkCommandBuffer commands = ring_[slot].commands;
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!ok ||
      (s.vk.vkResetCommandBuffer != nullptr && s.vk.vkResetCommandBuffer(commands, 0) != VK_SUCCESS) ||
      s.vk.vkBeginCommandBuffer(commands, &begin) != VK_SUCCESS) {
    return false;
  }
  ok = (!s.discrete || recordUploads(slot, *tile)) &&
       recordDispatch(commands, kernelIndex_, ring_[slot].descriptors, *layout_, tile->lo, tile->hi);
  if (ok && s.discrete) {
    ok = recordCopyBack(slot, *tile);
  } else if (ok) {
    // The kernel wrote host-visible memory in place: make it the host's.
    barrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
  }
  if (s.vk.vkEndCommandBuffer(commands) != VK_SUCCESS || !ok) return false;
  // In place, the kernels read the mapped copies: the tile's input slices,
  // as they are now, go there just before it is submitted.
  if (!s.discrete && !copySlicesIn(*tile)) return false;
  if (!submitSlot(slot, tile)) return false;
  ring_[slot].issueMicros = monotonicMicros();
  tile->worker = shared_from_this();
  nextSlot_ = (slot + 1) % kVulkanRingSlots;
  ++inFlight_;
  return true;
}

// The staging path: the tile's input slices into the slot's staging
// buffer, one after another, each copied on to its device buffer; then one
// barrier before the kernels.
bool ParVulkanWorker::recordUploads(uint32_t s, const ParTile& tile) {
  VulkanState& state = vulkanState();
  VulkanRingSlot& slot = ring_[s];
  int64_t offset = 0;
  for (uint32_t k = 0; k < useCount_; ++k) {
    const VulkanBindingUse& use = uses_[k];
    const VulkanBindingSlot& binding = slots[1 + k];
    if (!slicedMark_[1 + k] || binding.skipUpload || use.sendsNothing()) continue;
    VulkanSlice slice = tileSliceOf(use, tile.lo, tile.hi);
    if (slice.bytes == 0) continue;
    if (!rangeInside(offset, slice.bytes, uploadBytes_) ||
        !rangeInside(slice.offset, slice.bytes, binding.deviceCapacity) ||
        !copyInside(slot.staging.mapped, slot.staging.capacity, offset, use.host, use.bytes,
                    slice.offset, slice.bytes)) {
      return false;
    }
    VkBufferCopy region{static_cast<VkDeviceSize>(offset), static_cast<VkDeviceSize>(slice.offset),
                        static_cast<VkDeviceSize>(slice.bytes)};
    state.vk.vkCmdCopyBuffer(slot.commands, slot.staging.buffer, binding.deviceBuffer, 1, &region);
    offset += slice.bytes;
  }
  barrier(slot.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  return true;
}

// The staging path: the written slices back into the staging buffer from
// uploadBytes on, the partials into their host-visible buffers, then one
// barrier before the host reads them.
bool ParVulkanWorker::recordCopyBack(uint32_t s, const ParTile& tile) {
  VulkanState& state = vulkanState();
  VulkanRingSlot& slot = ring_[s];
  barrier(slot.commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  int64_t offset = uploadBytes_;
  for (uint32_t k = 0; k < useCount_; ++k) {
    const VulkanBindingUse& use = uses_[k];
    if (use.readOnly) continue;
    VulkanSlice slice = tileSliceOf(use, tile.lo, tile.hi);
    if (slice.bytes == 0) continue;
    const VulkanBindingSlot& binding = slots[1 + k];
    if (!rangeInside(offset, slice.bytes, slot.staging.capacity) ||
        !rangeInside(slice.offset, slice.bytes, binding.deviceCapacity)) {
      return false;
    }
    VkBufferCopy region{static_cast<VkDeviceSize>(slice.offset), static_cast<VkDeviceSize>(offset),
                        static_cast<VkDeviceSize>(slice.bytes)};
    state.vk.vkCmdCopyBuffer(slot.commands, binding.deviceBuffer, slot.staging.buffer, 1, &region);
    offset += slice.bytes;
  }
  for (uint32_t r = 0; r < layout_->reductionCount; ++r) {
    const int64_t bytes = partialBytes_[r];
    if (bytes > slot.partials[r].capacity || bytes > slot.devicePartials[r].capacity) return false;
    VkBufferCopy region{0, 0, static_cast<VkDeviceSize>(bytes)};
    state.vk.vkCmdCopyBuffer(slot.commands, slot.devicePartials[r].buffer, slot.partials[r].buffer,
                             1, &region);
  }
  barrier(slot.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
  return true;
}

// In place: each sliced array and global (but a global that sends nothing)
// whose buffer is a mapped copy gets the tile's slice from the host.
bool ParVulkanWorker::copySlicesIn(const ParTile& tile) {
  std::lock_guard<std::mutex> hold(slotLock);
  for (uint32_t k = 0; k < useCount_; ++k) {
    const VulkanBindingUse& use = uses_[k];
    const VulkanBindingSlot& binding = slots[1 + k];
    if (!use.sliced || use.sendsNothing() || binding.hostAddress == use.host) continue;
    VulkanSlice slice = tileSliceOf(use, tile.lo, tile.hi);
    if (!copyInside(binding.hostAddress, binding.hostCapacity, slice.offset, use.host, use.bytes,
                    slice.offset, slice.bytes)) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<ParTile> ParVulkanWorker::nextFinishedAfterLoss() {
  if (finishedAfterLoss_.empty()) return nullptr;
  std::shared_ptr<ParTile> tile = finishedAfterLoss_.front();
  finishedAfterLoss_.erase(finishedAfterLoss_.begin());
  return tile;
}

std::shared_ptr<ParTile> ParVulkanWorker::pollTile() {
  if (!finishedAfterLoss_.empty()) return nextFinishedAfterLoss();
  VulkanState& s = vulkanState();
  if (inFlight_ == 0 || s.vk.vkGetFenceStatus == nullptr) return nullptr;
  const uint32_t slot = oldestSlot_;
  int32_t result = checkVulkanResult(s.vk.vkGetFenceStatus(s.device, ringFences[slot].fence));
  if (result < 0) {
    handBackLostTiles();
    return nextFinishedAfterLoss();
  }
  if (result > 0) return nullptr;  // not ready
  return completeVulkanTile(slot);
}

bool ParVulkanWorker::waitTile(const ParTile& tile) {
  VulkanState& s = vulkanState();
  for (uint32_t i = 0; i < kVulkanRingSlots; ++i) {
    std::lock_guard<std::mutex> hold(ring_[i].lock);
    if (ring_[i].tile.get() != &tile) continue;
    if (!vulkanDeviceLost()) {
      VkFence fence = ringFences[i].fence;
      checkVulkanResult(s.vk.vkWaitForFences(s.device, 1, &fence, VK_TRUE, UINT64_MAX));
    }
    return true;
  }
  return false;
}

void ParVulkanWorker::drain() {
  VulkanState& s = vulkanState();
  while (inFlight_ > 0) {
    const uint32_t slot = oldestSlot_;
    VkFence fence = ringFences[slot].fence;
    if (checkVulkanResult(s.vk.vkWaitForFences(s.device, 1, &fence, VK_TRUE, UINT64_MAX)) != 0) {
      break;
    }
    completeVulkanTile(slot);  // its results are in the host arrays; the tile is dropped
  }
  handBackLostTiles();
}

// Called for the oldest slot once its fence signalled.
std::shared_ptr<ParTile> ParVulkanWorker::completeVulkanTile(uint32_t s) {
  std::shared_ptr<ParTile> tile = ring_[s].tile;
  // The reductions first: a tile handed back for want of a clone to merge
  // them into has copied no slice out.
  if (layout_->reductionCount > 0 && !takeReductions(s, *tile)) {
    handBackUnmerged(s);
    return nullptr;
  }
  copySlicesOut(s, *tile);
  tile->done = true;
  tile->micros = monotonicMicros() - ring_[s].issueMicros;
  clearSlotTile(s);
  oldestSlot_ = (s + 1) % kVulkanRingSlots;
  --inFlight_;
  return tile;
}

// The written slices back into the host arrays: from the staging buffer's
// copy-back area, or from a mapped copy; an array shared in place already
// holds them.
void ParVulkanWorker::copySlicesOut(uint32_t s, const ParTile& tile) {
  const bool staged = vulkanState().discrete;
  const VulkanMappedBuffer& staging = ring_[s].staging;
  int64_t offset = uploadBytes_;
  std::lock_guard<std::mutex> hold(slotLock);
  for (uint32_t k = 0; k < useCount_; ++k) {
    const VulkanBindingUse& use = uses_[k];
    if (use.readOnly) continue;
    VulkanSlice slice = tileSliceOf(use, tile.lo, tile.hi);
    if (slice.bytes == 0) continue;
    if (staged) {
      copyInside(use.host, use.bytes, slice.offset, staging.mapped, staging.capacity, offset,
                 slice.bytes);
      offset += slice.bytes;
      continue;
    }
    const VulkanBindingSlot& binding = slots[1 + k];
    if (binding.hostAddress == use.host) continue;
    copyInside(use.host, use.bytes, slice.offset, binding.hostAddress, binding.hostCapacity,
               slice.offset, slice.bytes);
  }
}

// The oldest tile finished, but its reductions had no clone to go into: it
// goes back to the program, unfinished, with nothing copied out. An array
// the device shares in place already holds what it wrote; when the tile also
// reads it, running it again would apply it twice, so it comes back marked
// inPlace for the block to fail.
void ParVulkanWorker::handBackUnmerged(uint32_t s) {
  std::shared_ptr<ParTile> tile = ring_[s].tile;
  tile->inPlace = tileSharedInPlace();
  logTileHandedBackUnmerged(*tile, name());
  failedTiles_.push_back(std::move(tile));
  clearSlotTile(s);
  oldestSlot_ = (s + 1) % kVulkanRingSlots;
  --inFlight_;
}

// The tile's reduction partials: folded into a clone of the block, or, for
// a block that defers its reductions, handed over raw (for each reduction
// in order, partialSets entries of reductionStride bytes). False when they
// could not be folded: the tile has no result.
bool ParVulkanWorker::takeReductions(uint32_t s, ParTile& tile) {
  ParLayout& l = *layout_;
  bool ok = true;
  setTileGeometry(l, kernelIndex_, tile.lo, tile.hi, ok);
  std::array<std::span<const uint8_t>, kParLayoutSlots> partials;
  std::vector<uint8_t> raw;
  for (uint32_t r = 0; r < l.reductionCount; ++r) {
    const VulkanMappedBuffer& buffer = ring_[s].partials[r];
    partials[r] = {static_cast<const uint8_t*>(buffer.mapped), static_cast<size_t>(buffer.capacity)};
    int64_t bytes;
    ok = ok && !__builtin_mul_overflow(l.partialSets, l.reductionStride[r], &bytes) &&
         rangeInside(0, bytes, buffer.capacity);
    if (ok && block_->defersReduction()) raw.insert(raw.end(), partials[r].begin(), partials[r].begin() + bytes);
  }
  if (!ok) return false;  // cannot happen: prepareBlock sized the buffers for the longest tile
  if (block_->defersReduction()) {
    tile.partials = std::move(raw);
    return true;
  }
  tile.result = tileReductionResult(l, *block_, std::span(partials.data(), l.reductionCount),
                                    l.partialSets);
  return tile.result != nullptr;
}

void ParVulkanWorker::clearSlotTile(uint32_t s) {
  std::lock_guard<std::mutex> ringHold(ring_[s].lock);
  ring_[s].tile.reset();
  std::lock_guard<std::mutex> hold(slotLock);
  ringFences[s].holdsTile = false;
}

// Handed back, a tile is run elsewhere: the device must be done with the
// memory it shares first. A tile whose fence signalled on a device that
// still runs its work (a loss OT_PAR_VULKAN_LOSE made) is finished and
// comes back through pollTile; after a loss the driver reports, a fence
// that answers signalled does not say the work ran. Of the others the
// effect is unknown: where they change an array in place that they also
// read, running them again could apply them twice, so they come back
// marked inPlace for the block to fail, with one line that says so.
void ParVulkanWorker::handBackLostTiles() {
  VulkanState& state = vulkanState();
  const bool inPlace = tileSharedInPlace();
  const bool fencesTell = state.lossSimulated.load(std::memory_order_acquire);
  bool unknownInPlace = false;
  while (inFlight_ > 0) {
    const uint32_t s = oldestSlot_;
    VkFence fence = ringFences[s].fence;
    if (ring_[s].tile) {
      waitOut(fence);
      if (fencesTell && state.vk.vkGetFenceStatus != nullptr &&
          state.vk.vkGetFenceStatus(state.device, fence) == VK_SUCCESS) {
        std::shared_ptr<ParTile> finished = completeVulkanTile(s);
        if (finished) finishedAfterLoss_.push_back(std::move(finished));
        continue;
      }
      std::shared_ptr<ParTile> tile = ring_[s].tile;
      tile->inPlace = inPlace;
      unknownInPlace = unknownInPlace || inPlace;
      failedTiles_.push_back(std::move(tile));
      clearSlotTile(s);
    }
    oldestSlot_ = (s + 1) % kVulkanRingSlots;
    --inFlight_;
  }
  if (unknownInPlace) {
    logError("par: the GPU " + state.deviceName +
             " was lost during tiles that change arrays in place; the block fails rather "
             "than run them twice");
  }
}

// Tiles in flight are dropped once the device is done with them, and the
// ring starts again at slot 0.
void ParVulkanWorker::settleRing() {
  for (uint32_t s = 0; s < kVulkanRingSlots; ++s) {
    if (!ring_[s].tile) continue;
    waitOut(ringFences[s].fence);
    clearSlotTile(s);
  }
  nextSlot_ = oldestSlot_ = inFlight_ = 0;
}

bool ParVulkanWorker::tileSharedInPlace() {
  if (vulkanState().discrete || block_ == nullptr || !layout_) return false;
  std::lock_guard<std::mutex> hold(slotLock);
  for (uint32_t k = 0; k < useCount_; ++k) {
    const VulkanBindingUse& use = uses_[k];
    const VulkanBindingSlot& binding = slots[1 + k];
    const bool writeOnly =
        use.global ? use.writeOnly
                   : block_->arrayWriteOnly(static_cast<uint32_t>(layout_->arrayId[k]));
    if (!use.readOnly && !writeOnly && binding.importedBlock != nullptr &&
        binding.importedBlock == use.host) {
      return true;
    }
  }
  return false;
}

}  // namespace ot
