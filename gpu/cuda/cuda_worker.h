// ParCudaWorker: the worker for one CUDA device, with its own context, a
// kernel stream and a ring of three tiles in flight (one copy stream, three
// events and pinned staging per slot). addCudaWorkers makes them.
//
// Threads: one driver thread at a time calls the operations. waitTile may
// also run on the driver's tile-watch thread meanwhile: each ring slot's
// tile is guarded by that slot's mutex, which waitTile holds over its lookup
// and its device wait and the driver thread takes to put a tile into or
// out of the slot. deviceMemory, depth, tileFloor and name may be called
// from any thread at any time and write no state. Every operation that
// calls the driver first makes the worker's context current on its thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/cuda/cuda_driver_api.h"
#include "gpu/cuda/cuda_layout_bindings.h"
#include "par/kernel_text_table.h"
#include "par/worker.h"

namespace ot {

inline constexpr int32_t kCudaRingSlots = 3;
// Loaded PTX modules a worker keeps, and the PTX bytes they keep to
// compare texts; sections that did not load it remembers.
inline constexpr uint32_t kCudaKernelCacheEntries = 64;
inline constexpr uint64_t kCudaKernelCacheBytes = uint64_t{64} << 20;
inline constexpr uint32_t kCudaRefusedKernels = 16;
inline constexpr uint64_t kCudaRefusedKernelBytes = uint64_t{4} << 20;
inline constexpr uint32_t kCudaMaxParams = 52;  // 2 + 32 bindings + 16 reductions fit

class ParCudaWorker final : public ParWorker {
 public:
  // Opens `device` for a new worker: its own context (left current on this
  // thread), a kernel stream, and per ring slot a copy stream and three
  // events. None without a binding that can run workers (see
  // addCudaWorkers), and at the first failing driver call; whatever was
  // made stays.
  static std::shared_ptr<ParCudaWorker> open(int32_t device);

  bool isLost() override { return lost_.load(std::memory_order_acquire); }
  int32_t depth() override { return kCudaRingSlots; }
  void drain() override;
  void endBlock() override;
  // 256 threads per multiprocessor (16 multiprocessors when unknown).
  int64_t tileFloor() override;
  bool takesBlock(ParChunk& block, SourceView text, ParLayout* layout) override;
  std::string name() override { return name_; }
  // The tiles that were in flight when a device error ended the worker,
  // oldest first, handed over once.
  ParTiles takeOrphanTiles() override;
  void deviceMemory(uint64_t& total, uint64_t& free) override;
  std::shared_ptr<ParTile> pollTile() override;
  bool prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                    int64_t tileItems) override;
  bool isUsable(int64_t /*nowMicros*/) override { return !isLost(); }
  // The "ptx" section (an untagged section counts when nothing else comes).
  std::optional<SourceView> pickSource(SourceView text) override;
  bool issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block, SourceView text,
                 ParLayout* layout) override;
  // tileMegabytes over the bytes one more item moves; 0 when that is 0 or less.
  int64_t tileItemCap(const ParLayout& layout) override;
  bool waitTile(const ParTile& tile) override;
  bool isGpu() override { return true; }

  // "<ParCudaWorker>(deviceIndex, multiprocessors, loaded modules, refused sections,
  // ready, paramCount, slicedCount, tileItems, nextSlot, oldestSlot,
  // inFlight)", each cut to 16 bits.
  std::string describe() const override;

  // The "par_kernel" function of a PTX section in this worker's context,
  // through the worker's module cache, found by the section's bytes; none
  // when it does not load (remembered, so it is not tried again while it
  // is). The caller has made the context current.
  cuda::CUfunction loadCudaKernel(SourceView section);
  // Loaded modules, and sections remembered as refused.
  size_t moduleCount() const { return modules_.count(); }
  size_t refusedCount() const { return refused_.count(); }

 private:
  // Device and creation.
  bool initCudaWorker(int32_t device);
  // False when the driver would not make the worker's context current on
  // this thread: nothing may then be called for the worker.
  [[nodiscard]] bool makeCurrent() const;
  // Unloads a module (when the driver can) and forgets it. The caller has
  // made the context current.
  void unloadModule(cuda::CUmodule& module);
  // The entry of modules_ for the section, loaded when it is not there;
  // -1 when it does not load (then remembered in refused_).
  int32_t moduleFor(SourceView section);

  // Memory (per ring slot and per kernel parameter).
  enum class Direction { kUpload, kDownload };
  uint8_t* ensureStagingBuffer(int slot, Direction direction, int64_t bytes);
  bool ensureCudaBuffer(cuda::CUdeviceptr& buffer, int64_t& size, int64_t bytes);
  bool cudaSlotUnchanged(uint32_t k, uint64_t address, int64_t bytes, int64_t& budget);
  bool uploadArgument(uint32_t p, uint64_t address, int64_t bytes);

  // A block that folds its reductions on the host folds each tile's
  // partials into a clone of itself; one that cannot clone would get tiles
  // back with no result, so the worker does not run it.
  static bool reductionsFold(const ParChunk& block, const ParLayout& layout);

  // The ring.
  bool tileFits(const ParTile& tile) const;
  bool overlapsWrittenInFlight(const ParTile& tile) const;
  // Finishes the oldest tile; none when it was handed back instead
  // (handBackUnmerged).
  std::shared_ptr<ParTile> completeCudaTile(int slot);
  void handBackUnmerged(int slot);
  // A device error ends the worker: one error line, the device work of
  // every tile in flight waited for, the tiles it completed finished
  // (pollTile) and the others handed back (takeOrphanTiles), nothing taken
  // again. `refused` is the tile whose issue failed, if any: what it queued
  // is waited for too. Where a wait fails, the worker cannot know that the
  // work is over; in a block that writes pinned memory the tiles concerned
  // (handed back or refused) are marked inPlace, with one more line.
  void loseDevice(ParTile* refused = nullptr);
  // Waits for what slot s queued: its done event (when its tile recorded
  // it), else its copy stream (where its downloads follow its kernel), else
  // the whole context. False when every wait fails. The context is current.
  bool slotWorkFinished(int s, bool doneRecorded) const;
  // A pinned binding the block writes (write-only ones too): downloads
  // write the program's memory there, so work still queued would write it
  // after the tile ran elsewhere.
  bool writesPinned() const { return writesPinnedBinding(true); }
  // A pinned binding the block both reads and writes: a finished tile run
  // again there could apply twice (a write-only one gives the same bytes).
  bool readsAndWritesPinned() const { return writesPinnedBinding(false); }
  bool writesPinnedBinding(bool writeOnlyCounts) const;

  // --- device (fixed after open)
  int32_t deviceIndex_ = 0;
  cuda::CUcontext context_ = nullptr;
  std::string name_;               // "cuda:" + the device's name
  int32_t multiprocessors_ = 0;    // attribute 16; 0 when unknown
  bool ready_ = false;             // context, four streams and nine events exist
  std::atomic<bool> lost_{false};  // a device error was seen; never cleared

  // --- kernel modules (driver thread), found by the PTX text's bytes: the
  // loaded ones (the running block's held, the others let go least
  // recently used first, unloaded), and those that did not load.
  struct CudaModule {
    cuda::CUmodule module = nullptr;
    cuda::CUfunction function = nullptr;
  };
  KernelTextTable<CudaModule> modules_{kCudaKernelCacheEntries, kCudaKernelCacheBytes};
  KernelTextTable<bool> refused_{kCudaRefusedKernels, kCudaRefusedKernelBytes};
  int32_t kernelSlot_ = -1;  // the running block's entry of modules_, held

  // --- streams, events, staging (per ring slot)
  cuda::CUstream mainStream_ = nullptr;  // every kernel of the worker, in issue order
  std::array<cuda::CUstream, kCudaRingSlots> slotStreams_{};  // the slot's copies
  std::array<cuda::CUevent, kCudaRingSlots> uploadEvents_{};  // the slot's uploads finished
  std::array<cuda::CUevent, kCudaRingSlots> kernelEvents_{};  // its kernel finished
  std::array<cuda::CUevent, kCudaRingSlots> doneEvents_{};    // its downloads finished
  std::array<uint8_t*, kCudaRingSlots> uploadStaging_{};      // page-locked, uploads
  std::array<int64_t, kCudaRingSlots> uploadStagingBytes_{};
  std::array<uint8_t*, kCudaRingSlots> downloadStaging_{};  // page-locked, downloads
  std::array<int64_t, kCudaRingSlots> downloadStagingBytes_{};

  // --- the block (driver thread; prepareBlock to endBlock)
  ParChunk* block_ = nullptr;        // the driver keeps it alive until endBlock
  std::optional<ParLayout> layout_;  // for the PTX section; its geometry is per tile
  int64_t blockItems_ = 0;           // tiles lie inside [0, blockItems_)
  cuda::CUfunction kernel_ = nullptr;
  std::vector<uint8_t> argsCopy_;  // the record, passed by value at each launch
  bool hasArgsCopy_ = false;
  uint32_t paramCount_ = 0;
  uint32_t slicedCount_ = 0;  // bindings of the block
  int64_t tileItems_ = 0;
  std::array<int64_t, kCudaMaxBindings> sliceBytes_{};   // per binding, for a full tile
  std::array<bool, kCudaMaxBindings> slicePinned_{};     // its host range is page-locked
  std::array<bool, kCudaMaxBindings> sliceUnchanged_{};  // sent whole, unchanged since

  // --- device buffers and upload records (kept across blocks; they only grow)
  std::array<cuda::CUdeviceptr, kCudaMaxParams> argBuffers_{};
  std::array<int64_t, kCudaMaxParams> argBufferBytes_{};
  std::array<uint64_t, kCudaMaxParams> argHost_{};
  std::array<int64_t, kCudaMaxParams> argHostBytes_{};
  std::array<int64_t, kCudaMaxParams> argHostVersion_{};
  std::array<uint64_t, kCudaMaxBindings> bindingHost_{};
  std::array<int64_t, kCudaMaxBindings> bindingBytes_{};
  std::array<int64_t, kCudaMaxBindings> bindingVersion_{};
  std::array<std::array<cuda::CUdeviceptr, kCudaMaxBindings>, kCudaRingSlots> slotSliceBuffers_{};
  std::array<std::array<int64_t, kCudaMaxBindings>, kCudaRingSlots> slotSliceBufferBytes_{};
  std::array<std::array<cuda::CUdeviceptr, kParLayoutSlots>, kCudaRingSlots> slotPartialBuffers_{};
  std::array<std::array<int64_t, kParLayoutSlots>, kCudaRingSlots> slotPartialBufferBytes_{};

  // --- the ring
  std::array<std::mutex, kCudaRingSlots> slotLocks_;  // guards slotTiles_[s]
  std::array<std::shared_ptr<ParTile>, kCudaRingSlots> slotTiles_;
  std::array<int64_t, kCudaRingSlots> slotIssuedMicros_{};
  std::array<int64_t, kCudaRingSlots> slotTakenMicros_{};
  std::array<int64_t, kCudaRingSlots> slotLaunchedMicros_{};
  std::array<std::array<int64_t, 3>, kCudaRingSlots> slotRange_{};  // lo, hi, items per thread
  std::array<std::array<uint64_t, kCudaMaxParams>, kCudaRingSlots> slotParams_{};
  std::array<std::array<void*, kCudaMaxParams>, kCudaRingSlots> slotParamPointers_{};
  int32_t nextSlot_ = 0;
  int32_t oldestSlot_ = 0;
  int32_t inFlight_ = 0;
  ParTiles orphans_;  // handed back after a device error
  ParTiles finishedAfterLoss_;  // completed while the loss was handled, for pollTile
};

// The CUDA worker factory of the worker set: appends one worker per usable
// device (all of them, or those OT_PAR_CUDA_DEVICES lists) in ascending
// order. Adds nothing without a ready binding with every async entry,
// cuDeviceGetCount, cuCtxSetCurrent and cuEventQuery. Leaves device 0's
// binding context current on the calling thread.
void addCudaWorkers(std::vector<std::shared_ptr<ParWorker>>& workers);

}  // namespace ot
