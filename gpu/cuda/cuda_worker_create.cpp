// ParCudaWorker: creation, the device list, the kernel module cache and
// the small operations.
#include <cstdio>

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_device_list.h"
#include "gpu/cuda/cuda_worker.h"
#include "par/config.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {

using namespace cuda;

bool ParCudaWorker::makeCurrent() const {
  return cudaWorkerApi().ctxSetCurrent(context_) == kCudaSuccess;
}

namespace {

// A ready binding whose driver has what every worker calls: the async set,
// cuDeviceGetCount, cuCtxSetCurrent and cuEventQuery.
bool workersPossible() {
  if (!cudaInit()) return false;
  const CudaBinding& b = cudaBinding();
  return b.asyncReady && b.entries.deviceGetCount != nullptr &&
         b.entries.ctxSetCurrent != nullptr && b.entries.eventQuery != nullptr;
}

}  // namespace

std::shared_ptr<ParCudaWorker> ParCudaWorker::open(int32_t device) {
  if (!workersPossible()) return nullptr;
  auto worker = std::make_shared<ParCudaWorker>();
  if (!worker->initCudaWorker(device)) return nullptr;
  return worker;
}

bool ParCudaWorker::initCudaWorker(int32_t device) {
  const CudaEntryPoints& e = cudaWorkerApi();
  deviceIndex_ = device;
  CUdevice handle = 0;
  if (e.deviceGet(&handle, device) != kCudaSuccess) return false;
  if (e.ctxCreate(&context_, 0, handle) != kCudaSuccess) return false;
  name_ = cudaDeviceLabel(e, handle);
  multiprocessors_ = cudaDeviceAttribute(e, kCudaAttributeMultiprocessorCount, handle);
  if (e.streamCreate(&mainStream_, kCudaStreamNonBlocking) != kCudaSuccess) return false;
  for (int s = 0; s < kCudaRingSlots; ++s) {
    if (e.streamCreate(&slotStreams_[s], kCudaStreamNonBlocking) != kCudaSuccess ||
        e.eventCreate(&uploadEvents_[s], kCudaEventDisableTiming) != kCudaSuccess ||
        e.eventCreate(&kernelEvents_[s], kCudaEventDisableTiming) != kCudaSuccess ||
        e.eventCreate(&doneEvents_[s], kCudaEventDisableTiming) != kCudaSuccess) {
      return false;
    }
  }
  ready_ = true;
  if (!environmentVariable("OT_PAR_REPORT").empty()) {
    char line[64];
    std::snprintf(line, sizeof line, "par: CUDA worker %d is ", deviceIndex_);
    logInfo(line + name_ + ", " + std::to_string(multiprocessors_) + " multiprocessors");
  }
  return true;
}

void addCudaWorkers(std::vector<std::shared_ptr<ParWorker>>& workers) {
  if (!workersPossible()) return;
  const CudaBinding& b = cudaBinding();
  const CudaEntryPoints& e = b.entries;
  int count = 0;
  if (e.deviceGetCount(&count) != kCudaSuccess) return;
  const std::string listed = environmentVariable("OT_PAR_CUDA_DEVICES");
  for (int32_t i = 0; i < count; ++i) {
    if (!listed.empty() && !cudaDeviceListed(listed, i)) continue;
    if (std::shared_ptr<ParCudaWorker> worker = ParCudaWorker::open(i)) workers.push_back(worker);
  }
  e.ctxSetCurrent(b.context);
}

std::optional<SourceView> ParCudaWorker::pickSource(SourceView text) {
  return pickVariantSection(text, "ptx", true, std::nullopt);
}

int64_t ParCudaWorker::tileFloor() {
  return int64_t{256} * (multiprocessors_ > 0 ? multiprocessors_ : 16);
}

int64_t ParCudaWorker::tileItemCap(const ParLayout& layout) {
  int64_t perItem;
  if (__builtin_sub_overflow(cudaTileBytes(layout, 1), cudaTileBytes(layout, 0), &perItem) ||
      perItem <= 0) {
    return 0;
  }
  return tileMegabytes() * 1048576 / perItem;
}

void ParCudaWorker::unloadModule(CUmodule& module) {
  if (module != nullptr && cudaWorkerApi().moduleUnload != nullptr) cudaWorkerApi().moduleUnload(module);
  module = nullptr;
}

CUfunction ParCudaWorker::loadCudaKernel(SourceView section) {
  for (uint32_t i = 0; i < kernelCount_; ++i) {
    if (kernelTexts_[i] == section.data()) return kernelFunctions_[i];
  }
  if (heldModule_ != nullptr && heldText_ == section.data()) return heldFunction_;
  CUfunction function = nullptr;
  CUmodule module = nullptr;
  // The driver reads the text up to its NUL: a section from a peer that has
  // none inside its view is not handed over.
  if (section.find('\0') != SourceView::npos &&
      cudaWorkerApi().moduleLoadDataEx(&module, section.data(), 0, nullptr, nullptr) != kCudaSuccess) {
    module = nullptr;
  }
  if (module != nullptr &&
      cudaWorkerApi().moduleGetFunction(&function, module, "par_kernel") != kCudaSuccess) {
    function = nullptr;
    unloadModule(module);  // nothing of it is kept
  }
  if (kernelCount_ == kCudaKernelCacheEntries && module != nullptr) {
    // Past the cache one module more is held, the last one asked for: it is
    // unloaded when another takes its place, or, while a block still runs
    // its kernel, when that block ends. A block runs one kernel, so a
    // module already retired is the running block's and stays.
    if (kernel_ == heldFunction_ && layout_) {
      unloadModule(retiredModule_);  // none while its block runs
      retiredModule_ = heldModule_;
    } else {
      unloadModule(heldModule_);
    }
    heldModule_ = module;
    heldText_ = section.data();
    heldFunction_ = function;
  }
  if (kernelCount_ < kCudaKernelCacheEntries) {
    kernelTexts_[kernelCount_] = section.data();
    kernelFunctions_[kernelCount_] = function;
    if (++kernelCount_ == kCudaKernelCacheEntries) {
      logWarning("par: " + name_ +
                 ": 64 PTX kernels cached; one more is held at a time, loaded anew "
                 "whenever another is asked for");
    }
  }
  return function;
}

bool ParCudaWorker::takesBlock(ParChunk& block, SourceView text, ParLayout* layout) {
  if (layout == nullptr || !ready_ || isLost()) return false;
  std::optional<SourceView> section = pickSource(text);
  if (!section) return false;
  for (uint32_t i = 0; i < failedCount_; ++i) {
    if (failedKernels_[i] == section->data()) return false;
  }
  if (!makeCurrent()) return false;
  std::optional<ParLayout> own =
      buildLayout(block, *section, 0, layout->items, layout->rangeLo, layout->rangeHi);
  if (!own || !cudaAsyncEligible(*own) || !reductionsFold(block, *own)) return false;
  if (loadCudaKernel(*section) != nullptr) return true;
  // Only a kernel that does not load is remembered: layout and eligibility
  // depend on the block (its record and range), not on the text alone.
  if (failedCount_ < kCudaKernelCacheEntries) {
    failedKernels_[failedCount_] = section->data();
    if (++failedCount_ == kCudaKernelCacheEntries) {
      logWarning("par: " + name_ +
                 ": 64 PTX kernels refused; further refusals are not "
                 "remembered");
    }
  }
  return false;
}

std::string ParCudaWorker::describe() const {
  char text[160];
  auto s16 = [](int64_t v) { return static_cast<int>(static_cast<int16_t>(v)); };
  auto u16 = [](int64_t v) { return static_cast<unsigned>(static_cast<uint16_t>(v)); };
  std::snprintf(text, sizeof text, "<ParCudaWorker>(%d, %d, %u, %u, %u, %u, %u, %d, %u, %u, %u)",
                s16(deviceIndex_), s16(multiprocessors_), u16(kernelCount_), u16(failedCount_),
                u16(ready_ ? 1 : 0), u16(paramCount_), u16(slicedCount_), s16(tileItems_),
                u16(nextSlot_), u16(oldestSlot_), u16(inFlight_));
  return text;
}

}  // namespace ot
