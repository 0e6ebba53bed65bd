#include "gpu/cuda/cuda_binding.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <type_traits>

#include "par/host_array/host_array.h"
#include "par/host_array/host_array_regions.h"
#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {
namespace {

using namespace cuda;

// Never destroyed: the warm-up thread may still be opening the driver when main returns.
CudaBinding& binding = *new CudaBinding;
std::string& libraryName = *new std::string(kCudaLibraryName);  // set by tests before the first attempt

CUresult twinMemcpyDtoH(void* destination, CUdeviceptr source, size_t bytes) {
  return binding.realMemcpyDtoH(const_cast<void*>(toTwinMapping(destination)), source, bytes);
}

CUresult twinMemcpyHtoD(CUdeviceptr destination, const void* source, size_t bytes) {
  return binding.realMemcpyHtoD(destination, toTwinMapping(source), bytes);
}

CUresult twinMemcpyDtoHAsync(void* destination, CUdeviceptr source, size_t bytes, CUstream stream) {
  return binding.realMemcpyDtoHAsync(const_cast<void*>(toTwinMapping(destination)), source, bytes,
                                     stream);
}

CUresult twinMemcpyHtoDAsync(CUdeviceptr destination, const void* source, size_t bytes,
                             CUstream stream) {
  return binding.realMemcpyHtoDAsync(destination, toTwinMapping(source), bytes, stream);
}

CUresult twinMemHostRegister(void* host, size_t bytes, unsigned flags) {
  return binding.realMemHostRegister(const_cast<void*>(toTwinMapping(host)), bytes, flags);
}

CUresult twinMemHostUnregister(void* host) {
  return binding.realMemHostUnregister(const_cast<void*>(toTwinMapping(host)));
}

// Step 10: the wrappers take the places of the six entries, once per
// process; the four optional or async ones only where the driver has them.
void installWrappers(CudaEntryPoints& e) {
  if (binding.realMemcpyDtoH != nullptr) return;
  binding.realMemcpyDtoH = e.memcpyDtoH;
  binding.realMemcpyHtoD = e.memcpyHtoD;
  binding.realMemcpyDtoHAsync = e.memcpyDtoHAsync;
  binding.realMemcpyHtoDAsync = e.memcpyHtoDAsync;
  binding.realMemHostRegister = e.memHostRegister;
  binding.realMemHostUnregister = e.memHostUnregister;
  e.memcpyDtoH = twinMemcpyDtoH;
  e.memcpyHtoD = twinMemcpyHtoD;
  if (e.memcpyDtoHAsync != nullptr) e.memcpyDtoHAsync = twinMemcpyDtoHAsync;
  if (e.memcpyHtoDAsync != nullptr) e.memcpyHtoDAsync = twinMemcpyHtoDAsync;
  if (e.memHostRegister != nullptr) e.memHostRegister = twinMemHostRegister;
  if (e.memHostUnregister != nullptr) e.memHostUnregister = twinMemHostUnregister;
}

// The entries the worker calls, taken after the wrappers went in.
CudaEntryPoints workerCopy(const CudaEntryPoints& e) {
  CudaEntryPoints w = e;
  w.init = nullptr;
  w.memcpyDtoH = nullptr;
  w.memHostRegister = nullptr;
  w.memHostUnregister = nullptr;
  w.deviceGetCount = nullptr;
  return w;
}

bool attempt() {
  void* library = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  CudaEntryPoints& e = binding.entries;
  bool required = true;
  bool async = true;
  forEachCudaEntry(e, [&](const char* name, CudaEntrySet set, auto& member) {
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(dlsym(library, name));
    if (member != nullptr) return;
    if (set == CudaEntrySet::kRequired) required = false;
    if (set == CudaEntrySet::kAsync) async = false;
  });
  binding.asyncReady = async;
  if (!required) return false;
  CUdevice device = 0;
  CUcontext context = nullptr;
  if (e.init(0) != kCudaSuccess || e.deviceGet(&device, 0) != kCudaSuccess ||
      e.ctxCreate(&context, 0, device) != kCudaSuccess) {
    return false;
  }
  binding.context = context;
  binding.device = device;
  binding.multiprocessors = cudaDeviceAttribute(e, kCudaAttributeMultiprocessorCount, device);
  binding.copyEngines = cudaDeviceAttribute(e, kCudaAttributeAsyncEngineCount, device);
  binding.name = cudaDeviceLabel(e, device);
  installWrappers(e);
  binding.workerApi = workerCopy(e);
  return true;
}

}  // namespace

bool cudaInit() {
  int32_t expected = kCudaNotTried;
  if (binding.state.compare_exchange_strong(expected, kCudaTrying, std::memory_order_acq_rel)) {
    if (!attempt()) {
      binding.state.store(kCudaFailed, std::memory_order_release);
      return false;
    }
    binding.state.store(kCudaReady, std::memory_order_release);
    if (!environmentVariable("OT_PAR_REPORT").empty()) {
      char figures[64];
      std::snprintf(figures, sizeof figures, ", %d multiprocessors, %d copy engine(s)",
                    binding.multiprocessors, binding.copyEngines);
      logInfo("par: CUDA device 0 is " + binding.name + figures);
    }
    return true;
  }
  while (binding.state.load(std::memory_order_acquire) == kCudaTrying) {
    timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
  return binding.state.load(std::memory_order_acquire) == kCudaReady;
}

std::string cudaDeviceName() { return cudaInit() ? binding.name : std::string(); }

const CudaBinding& cudaBinding() { return binding; }

std::string cudaDeviceLabel(const CudaEntryPoints& e, CUdevice device) {
  std::string name = "cuda:";
  if (e.deviceGetName == nullptr) return name;
  char text[256];
  text[0] = '\0';
  if (e.deviceGetName(text, 255, device) == kCudaSuccess) {
    text[255] = '\0';
    name += text;
  }
  return name;
}

int32_t cudaDeviceAttribute(const CudaEntryPoints& e, int attribute, CUdevice device) {
  int value = 0;
  if (e.deviceGetAttribute == nullptr || e.deviceGetAttribute(&value, attribute, device) != 0) {
    return 0;
  }
  return value;
}

void setCudaLibraryForTesting(std::string_view library) { libraryName = library; }

const void* toTwinMapping(const void* address) {
  void* start = largeArrayAt(address);
  if (start == nullptr) return address;
  void* twin = twinAddress(start);
  if (twin == nullptr) return address;
  return static_cast<const char*>(twin) +
         (static_cast<const char*>(address) - static_cast<const char*>(start));
}

}  // namespace ot
