// PREPARE, NEED, DATA and ANSWER: the new block's whole arrays served from
// the slice cache or sent by the program, then the first GPU worker that
// takes it, has the device memory for it and prepares it runs it.
#include <bitset>

#include "daemon/blocks/block_memory_budget.h"
#include "daemon/blocks/worker_choice.h"
#include "daemon/link/block_handlers.h"
#include "daemon/link/control_frame_rules.h"
#include "daemon/link/data_receipt.h"
#include "daemon/link/device_memory.h"
#include "daemon/state/gpu_ownership.h"
#include "daemon/stores/slice_cache.h"
#include "protocol/array_entries.h"
#include "protocol/block_messages.h"
#include "runtime/base/clock.h"
#include "runtime/base/log.h"
#include "runtime/base/printable_text.h"
#include "runtime/frame/frame.h"

namespace ot {

namespace {

// The described size of argument array (buffer false) or named buffer
// `index`; none when the block has no such one.
std::optional<uint64_t> describedSize(const ParRemoteChunk& block, bool buffer, uint32_t index) {
  if (buffer) {
    if (index >= block.buffers().size()) return std::nullopt;
    return block.buffers()[index].size;
  }
  if (index >= block.arrays().size()) return std::nullopt;
  return block.arrays()[index].size;
}

// A whole array the slice cache holds: the cache's own bytes, referenced
// and not copied until the block is about to run.
struct CachedArray {
  bool buffer = false;
  uint32_t index = 0;
  SliceBytes bytes;
};

// HASHES: every entry must name one of the block's arrays or buffers, once,
// with its described size. Those the cache holds under the same key and
// hash are kept as the cache's bytes (fillFromCache copies them once the
// link owns the GPUs); the others are wanted, up to 32 (a further one is
// neither served nor asked for). False on a violation.
bool readHashes(ParRemoteChunk& block, uint32_t sourceFnv, ByteView hashes,
                std::vector<CachedArray>& cachedArrays, std::vector<WantedArray>& wanted) {
  std::bitset<2 * kDescribedSlotsMax> seen;
  ByteCursor cursor(hashes);
  while (std::optional<HashEntry> entry = readHashEntry(cursor)) {
    if (entry->kind != kEntryArray && entry->kind != kEntryBuffer) return false;
    const bool buffer = namesBuffer(entry->kind);
    std::optional<uint64_t> size = describedSize(block, buffer, entry->index);
    if (!size || *size != entry->length) return false;
    const size_t slot = (buffer ? kDescribedSlotsMax : 0) + entry->index;
    if (seen.test(slot)) return false;
    seen.set(slot);

    const int64_t length = static_cast<int64_t>(entry->length);
    const SliceKey key = sliceCacheKey(sourceFnv, buffer, entry->index, 0, length);
    SliceBytes cached = sliceCache().getCachedSlice(key, entry->hash);
    if (cached && cached->size() == entry->length) {
      cachedArrays.push_back({buffer, entry->index, std::move(cached)});
    } else if (wanted.size() < kNeedEntriesMax) {
      wanted.push_back({{entry->kind, entry->index}, entry->length, entry->hash});
    }
  }
  return true;
}

// DATA into the block (data_receipt.h); each array that came goes into
// the cache too. Memory short: when the budget could not grant the bytes as
// they came.
//
// A large array is copied for the cache as it lands, by the thread that
// trails its bytes, while the cache has room for it without evicting: that
// copy takes fresh memory, which would cost the link's thread more than the
// receive. The room is taken from the cache when the copy starts, so links
// copying at once share what is free instead of each seeing all of it; a
// cache that has none writes the evicted buffer instead, after the bytes
// came.
bool receiveData(ControlLink& link, FramePace& pace, ParRemoteChunk& block, uint32_t sourceFnv,
                 const std::vector<WantedArray>& wanted, BlockMemoryReservation& memory,
                 bool& memoryShort) {
  // The room each copy made as it lands holds in the cache, by the wanted
  // array's place; what is not handed to the cache goes with the receipt.
  std::vector<SliceCache::Room> rooms(wanted.size());
  auto roomOf = [&](const WantedArray& want) -> SliceCache::Room& {
    return rooms[static_cast<size_t>(&want - wanted.data())];
  };
  ArrayHandlers handlers;
  handlers.copiesAsItLands = [&](const WantedArray& want) {
    std::optional<SliceCache::Room> room =
        sliceCache().reserveRoom(static_cast<int64_t>(want.length));
    if (room) roomOf(want) = std::move(*room);
    return room.has_value();
  };
  handlers.received = [&](const WantedArray& want, std::span<const uint8_t> bytes,
                          ByteBuffer copied) {
    const int64_t length = static_cast<int64_t>(want.length);
    const SliceKey key =
        sliceCacheKey(sourceFnv, namesBuffer(want.entry.kind), want.entry.index, 0, length);
    if (copied.size() == bytes.size()) {
      sliceCache().putCachedBuffer(key, want.hash, std::move(copied), std::move(roomOf(want)));
    } else {
      sliceCache().putCachedSlice(key, want.hash, bytes);
    }
    link.counters.receivedBytes += length;
  };
  const DataReceipt receipt = receiveDataArrays(link.stream, pace, block, wanted,
                                                link.state.blockMemory, memory, handlers);
  if (receipt == DataReceipt::Refused) logInfo(kArraysDoNotFit);
  if (receipt == DataReceipt::Lost && pace.behind()) logInfo(kBelowTheFloorRate);
  memoryShort = receipt == DataReceipt::MemoryShort;
  return receipt == DataReceipt::Filled || memoryShort;
}

// Copies the cached arrays into the block, their bytes taken from the
// block-memory budget first; false when the budget cannot grant them.
bool fillFromCache(ControlLink& link, ParRemoteChunk& block,
                   const std::vector<CachedArray>& cachedArrays, BlockMemoryReservation& memory) {
  uint64_t bytes = 0;
  for (const CachedArray& cached : cachedArrays) bytes += cached.bytes->size();
  if (!memory.grow(link.state.blockMemory, bytes)) return false;
  for (const CachedArray& cached : cachedArrays) {
    // Its size was checked against the description when HASHES was read.
    writeChunkBytes(block, cached.buffer, cached.index, 0, *cached.bytes);
    ++link.counters.cacheSlices;
    link.counters.cacheBytes += static_cast<int64_t>(cached.bytes->size());
  }
  return true;
}

uint64_t wantedBytes(const std::vector<WantedArray>& wanted) {
  uint64_t bytes = 0;
  for (const WantedArray& want : wanted) bytes += want.length;
  return bytes;
}

// What the worker search found.
struct Choice {
  std::shared_ptr<ParWorker> worker;
  std::unique_ptr<ParLayout> layout;
  bool memoryShort = false;
  bool storeFull = false;  // a worker would take it, but its source cannot be kept
  bool writesWhole = false;  // a worker's layout writes an array whole (WorkerAnswer)
  int64_t needMb = 0;  // of the last worker short of memory
  int64_t freeMb = 0;
};

Choice chooseWorker(ControlLink& link, ParRemoteChunk& block, int64_t items, int64_t tileItems) {
  Choice choice;
  for (const auto& gpu : link.gpus) {
    WorkerAnswer answer = askWorker(*gpu, block, items);
    choice.writesWhole = choice.writesWhole || answer.writesWhole;
    std::optional<ParLayout>& layout = answer.layout;
    if (!layout) continue;
    const int64_t need = deviceBytesNeeded(*layout, tileItems, gpu->depth());
    int64_t free = 0;
    if (!deviceMemoryFits(*gpu, need, free)) {
      choice.memoryShort = true;
      choice.needMb = need >> 20;
      choice.freeMb = free >> 20;
      logInfoFormat("otd: %s: %s declines it: needs %lld MB of device memory, %lld MB free",
                    printableText(block.blockName(), kLoggedNameMax).c_str(),
                    printableText(gpu->name()).c_str(), static_cast<long long>(choice.needMb),
                    static_cast<long long>(choice.freeMb));
      continue;
    }
    // The store keeps the text of a block a worker takes.
    if (!link.state.sourceStore.keep(block.source())) {
      choice.storeFull = true;
      logInfoFormat("otd: %s: declined, the kernel-source store has no room for its source",
                    printableText(block.blockName(), kLoggedNameMax).c_str());
      return choice;
    }
    // The worker keeps the layout's address for the block's life.
    auto kept = std::make_unique<ParLayout>(*layout);
    if (gpu->prepareBlock(block, block.sourceText(), kept.get(), tileItems)) {
      choice.worker = gpu;
      choice.layout = std::move(kept);
      return choice;
    }
  }
  return choice;
}

}  // namespace

bool handlePrepare(ControlLink& link, ByteView payload) {
  Prepare prepare = readPrepare(payload);
  if (!prepare.block) return false;
  if (link.runsBlock()) {
    // A program ends each block with FINISH before the next; a block still
    // running here is ended as FINISH would, so no device work is left
    // writing into copies that are about to go.
    reportBlockCache(link);
    if (!finishRunningBlock(link)) return false;
  }
  if (prepare.tileItems < 1 || prepare.tileItems > INT64_MAX || prepare.items > INT64_MAX) {
    logInfo(kArraysDoNotFit);
    return false;
  }
  const int64_t tileItems = static_cast<int64_t>(prepare.tileItems);
  const int64_t items = static_cast<int64_t>(prepare.items);

  uint32_t position = 0;
  Decoded<std::shared_ptr<ParRemoteChunk>> decoded =
      readBlockDescription(*prepare.block, position, {.record = true, .data = false, .source = true},
                           prepare.sourceHash, link.state.sourceStore, link.sources, {},
                           &link.state.blockCopies);
  if (!decoded) {
    logInfo(decoded.why() == kWhyOutOfMemory ? kNoMemoryForBlock : kArraysDoNotFit);
    return false;
  }
  std::shared_ptr<ParRemoteChunk> block = *decoded;
  const uint32_t sourceFnv = sliceSourceFnv(block->sourceText());
  link.counters = {};

  std::vector<CachedArray> cachedArrays;
  std::vector<WantedArray> wanted;
  if (prepare.hashes && !readHashes(*block, sourceFnv, *prepare.hashes, cachedArrays, wanted)) {
    logInfo(kArraysDoNotFit);
    return false;
  }
  // Named by its hash alone, its text is neither among the link's nor kept
  // by the store (which let it go): nothing is asked for or run, and the
  // line says why, so the program sends the text whole next time.
  const bool textLetGo = prepare.sourceHash != 0 && block->source()->length() == 0;
  if (textLetGo) {
    cachedArrays.clear();
    wanted.clear();
  }
  // What DATA fills is taken from the budget as its bytes come; when the
  // budget could not grant it now, nothing is asked and the block is busy.
  BlockMemoryReservation memory;
  bool memoryBusy = !link.state.blockMemory.couldGrant(wantedBytes(wanted));
  if (memoryBusy) wanted.clear();
  std::vector<NeedEntry> need;
  for (const WantedArray& want : wanted) need.push_back(want.entry);
  // DATA's first window is the wait for it, from NEED; then the floor rate.
  const DaemonTimeouts& timeouts = link.state.timeouts;
  FramePace pace(timeouts.frameFloor, monotonicMicros() + int64_t{timeouts.dataMs} * 1000);
  if (!sendFrame(link.stream, kindWord(FrameKind::Need), needPayload(need))) return false;
  bool memoryShort = false;
  if (!receiveData(link, pace, *block, sourceFnv, wanted, memory, memoryShort)) return false;
  memoryBusy = memoryBusy || memoryShort;

  const std::string name = printableText(block->blockName(), kLoggedNameMax);
  const bool gpusBusy =
      !textLetGo && !memoryBusy && !acquireGpus(link.state, link.connectionNumber, link.state.timeouts.prepareGpuMs);
  if (gpusBusy) logInfoFormat("otd: %s: busy, another program has the GPUs", name.c_str());
  // The cache's bytes are copied only for the link that owns the GPUs.
  memoryBusy = memoryBusy || (!textLetGo && !gpusBusy && !fillFromCache(link, *block, cachedArrays, memory));
  if (memoryBusy) logInfoFormat("otd: %s: busy, blocks hold the daemon's block memory", name.c_str());
  const bool busy = gpusBusy || memoryBusy;
  Choice choice;
  if (!busy && !textLetGo) choice = chooseWorker(link, *block, items, tileItems);
  if (textLetGo) {
    logInfoFormat("otd: %s: declined, %s", name.c_str(), kTextLetGoReason);
  } else if (!busy && !choice.worker && !choice.memoryShort && !choice.storeFull) {
    logInfoFormat("otd: %s: declined, %s", name.c_str(),
                  choice.writesWhole ? kWritesWholeReason : "no GPU here takes it");
  }
  Answer answer;
  if (choice.worker) {
    link.block = std::move(block);
    link.blockMemory = std::move(memory);
    link.layout = std::move(choice.layout);
    link.blockWorker = choice.worker;
    link.watchFlag = link.watch != nullptr && choice.worker->isGpu();
    link.sourceFnv = sourceFnv;
    link.blockItems = items;
    link.tileItems = tileItems;
    link.tileFrameMax = tileFrameMax(*link.block);
    answer.taken = static_cast<uint8_t>(Taken::Yes);
  } else {
    releaseGpus(link.state, link.connectionNumber);
    answer.taken = static_cast<uint8_t>(busy                 ? Taken::Busy
                                        : choice.memoryShort ? Taken::MemoryShort
                                                             : Taken::Declined);
    if (choice.memoryShort && !busy) {
      answer.needMb = static_cast<uint64_t>(choice.needMb);
      answer.freeMb = static_cast<uint64_t>(choice.freeMb);
    }
  }
  sendFrame(link.stream, kindWord(FrameKind::Answer), answerPayload(answer));
  link.pending.clear();
  link.inFlight = 0;
  return true;
}

}  // namespace ot
