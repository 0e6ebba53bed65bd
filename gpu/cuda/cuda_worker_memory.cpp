// ParCudaWorker: device buffers, pinned staging, and the two rules that skip
// uploads of data already on the device. Driver thread only.
#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_worker.h"
#include "par/host_array/host_array.h"
#include "par/host_array/host_array_version.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {

using namespace cuda;

namespace {

// Arrays below the large-array size have no version: they move every time.
int64_t versionOf(uint64_t address, int64_t bytes) {
  if (bytes < static_cast<int64_t>(kLargeArrayThreshold)) return -1;
  return hostArrayVersion(reinterpret_cast<const void*>(address));
}

}  // namespace

uint8_t* ParCudaWorker::ensureStagingBuffer(int s, Direction direction, int64_t bytes) {
  const bool up = direction == Direction::kUpload;
  uint8_t*& buffer = up ? uploadStaging_[s] : downloadStaging_[s];
  int64_t& capacity = up ? uploadStagingBytes_[s] : downloadStagingBytes_[s];
  if (buffer != nullptr && capacity >= bytes) return buffer;
  if (buffer != nullptr) cudaWorkerApi().memFreeHost(buffer);
  buffer = nullptr;
  capacity = 0;
  void* host = nullptr;
  if (bytes > 0 && cudaWorkerApi().memHostAlloc(&host, static_cast<size_t>(bytes), 0) == kCudaSuccess) {
    buffer = static_cast<uint8_t*>(host);
    capacity = bytes;
  }
  return buffer;
}

bool ParCudaWorker::ensureCudaBuffer(CUdeviceptr& buffer, int64_t& size, int64_t bytes) {
  const int64_t want = bytes < 1 ? 1 : bytes;
  if (buffer != 0 && size >= want) return true;
  if (buffer != 0) cudaWorkerApi().memFree(buffer);
  buffer = 0;
  size = 0;
  CUdeviceptr fresh = 0;
  if (cudaWorkerApi().memAlloc(&fresh, static_cast<size_t>(want)) != kCudaSuccess) return false;
  buffer = fresh;
  size = want;
  return true;
}

bool ParCudaWorker::cudaSlotUnchanged(uint32_t k, uint64_t address, int64_t bytes,
                                      int64_t& budget) {
  const int64_t version = versionOf(address, bytes);
  const bool unchanged = version != -1 && bindingHost_[k] == address && bindingBytes_[k] == bytes &&
                         bindingVersion_[k] == version;
  bindingHost_[k] = address;
  bindingBytes_[k] = bytes;
  bindingVersion_[k] = version;
  if (!unchanged || bytes > budget) return false;
  budget -= bytes;
  return true;
}

bool ParCudaWorker::uploadArgument(uint32_t p, uint64_t address, int64_t bytes) {
  const int64_t version = versionOf(address, bytes);
  if (argBuffers_[p] != 0 && argHost_[p] == address && argHostBytes_[p] == bytes && version != -1 &&
      argHostVersion_[p] == version) {
    if (!environmentVariable("OT_PAR_REPORT").empty()) {
      logInfo("par: " + name_ + ": " + std::to_string(bytes) +
              " bytes already on the GPU, unchanged since");
    }
    return true;
  }
  argHost_[p] = 0;
  if (!ensureCudaBuffer(argBuffers_[p], argBufferBytes_[p], bytes) ||
      cudaWorkerApi().memcpyHtoD(argBuffers_[p], reinterpret_cast<const void*>(address),
                       static_cast<size_t>(bytes)) != kCudaSuccess) {
    return false;
  }
  if (version != -1) {
    argHost_[p] = address;
    argHostBytes_[p] = bytes;
    argHostVersion_[p] = version;
  }
  return true;
}

}  // namespace ot
