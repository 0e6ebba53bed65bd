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

namespace {

// What the driver reads of a section: its text up to its NUL, the NUL
// included; empty when the view holds no NUL.
std::string_view ptxBytes(SourceView section) {
  const size_t end = section.find('\0');
  return end == SourceView::npos ? std::string_view() : section.substr(0, end + 1);
}

}  // namespace

int32_t ParCudaWorker::moduleFor(SourceView section) {
  // A section from a peer that has no NUL inside its view is not handed
  // over (the driver would read past it).
  const std::string_view bytes = ptxBytes(section);
  if (bytes.empty()) return -1;
  int32_t slot = modules_.find(bytes);
  if (slot >= 0) return slot;
  if (refused_.find(bytes) >= 0) return -1;
  CudaModule loaded;
  if (cudaWorkerApi().moduleLoadDataEx(&loaded.module, bytes.data(), 0, nullptr, nullptr) !=
      kCudaSuccess) {
    loaded.module = nullptr;
  }
  if (loaded.module != nullptr &&
      cudaWorkerApi().moduleGetFunction(&loaded.function, loaded.module, "par_kernel") != kCudaSuccess) {
    loaded.function = nullptr;
    unloadModule(loaded.module);  // nothing of it is kept
  }
  if (loaded.module == nullptr) {
    refused_.add(bytes, true, [](bool) {});
    return -1;
  }
  slot = modules_.add(bytes, loaded, [this](CudaModule& module) { unloadModule(module.module); });
  if (slot < 0) {
    unloadModule(loaded.module);
    logError("par: " + name_ + ": the PTX kernel cache has no room for the kernel");
  }
  return slot;
}

CUfunction ParCudaWorker::loadCudaKernel(SourceView section) {
  const int32_t slot = moduleFor(section);
  return slot >= 0 ? modules_.value(slot).function : nullptr;
}

bool ParCudaWorker::takesBlock(ParChunk& block, SourceView text, ParLayout* layout) {
  if (layout == nullptr || !ready_ || isLost()) return false;
  std::optional<SourceView> section = pickSource(text);
  if (!section) return false;
  if (refused_.find(ptxBytes(*section)) >= 0) return false;
  if (!makeCurrent()) return false;
  std::optional<ParLayout> own =
      buildLayout(block, *section, 0, layout->items, layout->rangeLo, layout->rangeHi);
  if (!own || !cudaAsyncEligible(*own) || !reductionsFold(block, *own)) return false;
  // Only a kernel that does not load is remembered (moduleFor): layout and
  // eligibility depend on the block (its record and range), not on the
  // text alone.
  return loadCudaKernel(*section) != nullptr;
}

std::string ParCudaWorker::describe() const {
  char text[160];
  auto s16 = [](int64_t v) { return static_cast<int>(static_cast<int16_t>(v)); };
  auto u16 = [](int64_t v) { return static_cast<unsigned>(static_cast<uint16_t>(v)); };
  std::snprintf(text, sizeof text, "<ParCudaWorker>(%d, %d, %u, %u, %u, %u, %u, %d, %u, %u, %u)",
                s16(deviceIndex_), s16(multiprocessors_), u16(static_cast<int64_t>(modules_.count())),
                u16(static_cast<int64_t>(refused_.count())),
                u16(ready_ ? 1 : 0), u16(paramCount_), u16(slicedCount_), s16(tileItems_),
                u16(nextSlot_), u16(oldestSlot_), u16(inFlight_));
  return text;
}

}  // namespace ot
