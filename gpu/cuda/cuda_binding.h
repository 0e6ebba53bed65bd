// The process's binding of the CUDA driver (CudaBinding): the library
// opened at run time, its entry points, device 0's context, name and
// attributes, and the six copy and page-locking wrappers that hand the
// driver a large array's twin view. cudaInit may be entered by any thread at
// once (the warm-up and the worker set): an atomic once-state lets one
// caller make the attempt while the others wait; afterwards the record is
// read-only. The wrappers run on any thread and take the region-table lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/cuda/cuda_driver_api.h"

namespace ot {

// The driver's soname, opened with dlopen.
inline constexpr const char* kCudaLibraryName = "libcuda.so.1";

// The 30 entry points, one member per export, in lookup order. A missing
// export stays null.
struct CudaEntryPoints {
  cuda::CuInit init = nullptr;                              // 1 required
  cuda::CuDeviceGet deviceGet = nullptr;                    // 2 required
  cuda::CuCtxCreate ctxCreate = nullptr;                    // 3 required
  cuda::CuModuleLoadDataEx moduleLoadDataEx = nullptr;      // 4 required
  cuda::CuModuleGetFunction moduleGetFunction = nullptr;    // 5 required
  cuda::CuMemAlloc memAlloc = nullptr;                      // 6 required
  cuda::CuMemFree memFree = nullptr;                        // 7 required
  cuda::CuMemcpyHtoD memcpyHtoD = nullptr;                  // 8 required, wrapped
  cuda::CuMemcpyDtoH memcpyDtoH = nullptr;                  // 9 required, wrapped
  cuda::CuLaunchKernel launchKernel = nullptr;              // 10 required
  cuda::CuCtxSynchronize ctxSynchronize = nullptr;          // 11 required
  cuda::CuDeviceGetAttribute deviceGetAttribute = nullptr;  // 12 async
  cuda::CuStreamCreate streamCreate = nullptr;              // 13 async
  cuda::CuStreamSynchronize streamSynchronize = nullptr;    // 14 async
  cuda::CuEventCreate eventCreate = nullptr;                // 15 async
  cuda::CuEventRecord eventRecord = nullptr;                // 16 async
  cuda::CuEventSynchronize eventSynchronize = nullptr;      // 17 async
  cuda::CuMemHostAlloc memHostAlloc = nullptr;              // 18 async
  cuda::CuMemFreeHost memFreeHost = nullptr;                // 19 async
  cuda::CuMemcpyHtoDAsync memcpyHtoDAsync = nullptr;        // 20 async, wrapped
  cuda::CuMemcpyDtoHAsync memcpyDtoHAsync = nullptr;        // 21 async, wrapped
  cuda::CuStreamWaitEvent streamWaitEvent = nullptr;        // 22 async
  cuda::CuMemHostRegister memHostRegister = nullptr;        // 23 optional, wrapped
  cuda::CuMemHostUnregister memHostUnregister = nullptr;    // 24 optional, wrapped
  cuda::CuDeviceGetName deviceGetName = nullptr;            // 25 optional
  cuda::CuDeviceGetCount deviceGetCount = nullptr;          // 26 optional
  cuda::CuCtxSetCurrent ctxSetCurrent = nullptr;            // 27 optional
  cuda::CuMemGetInfo memGetInfo = nullptr;                  // 28 optional
  cuda::CuEventQuery eventQuery = nullptr;                  // 29 optional
  cuda::CuModuleUnload moduleUnload = nullptr;              // 30 optional
};

// Which set an entry point belongs to: all required ones must be present
// for the binding to be ready; all async ones make it asyncReady.
enum class CudaEntrySet { kRequired, kAsync, kOptional };

// Calls visit(exportName, set, member) for each of the 30 entries in
// lookup order, the member by reference with its own function type: the one
// list of export names, read by the binding and its tests.
template <class Visit>
void forEachCudaEntry(CudaEntryPoints& e, Visit&& visit) {
  using S = CudaEntrySet;
  visit("cuInit", S::kRequired, e.init);
  visit("cuDeviceGet", S::kRequired, e.deviceGet);
  visit("cuCtxCreate_v2", S::kRequired, e.ctxCreate);
  visit("cuModuleLoadDataEx", S::kRequired, e.moduleLoadDataEx);
  visit("cuModuleGetFunction", S::kRequired, e.moduleGetFunction);
  visit("cuMemAlloc_v2", S::kRequired, e.memAlloc);
  visit("cuMemFree_v2", S::kRequired, e.memFree);
  visit("cuMemcpyHtoD_v2", S::kRequired, e.memcpyHtoD);
  visit("cuMemcpyDtoH_v2", S::kRequired, e.memcpyDtoH);
  visit("cuLaunchKernel", S::kRequired, e.launchKernel);
  visit("cuCtxSynchronize", S::kRequired, e.ctxSynchronize);
  visit("cuDeviceGetAttribute", S::kAsync, e.deviceGetAttribute);
  visit("cuStreamCreate", S::kAsync, e.streamCreate);
  visit("cuStreamSynchronize", S::kAsync, e.streamSynchronize);
  visit("cuEventCreate", S::kAsync, e.eventCreate);
  visit("cuEventRecord", S::kAsync, e.eventRecord);
  visit("cuEventSynchronize", S::kAsync, e.eventSynchronize);
  visit("cuMemHostAlloc", S::kAsync, e.memHostAlloc);
  visit("cuMemFreeHost", S::kAsync, e.memFreeHost);
  visit("cuMemcpyHtoDAsync_v2", S::kAsync, e.memcpyHtoDAsync);
  visit("cuMemcpyDtoHAsync_v2", S::kAsync, e.memcpyDtoHAsync);
  visit("cuStreamWaitEvent", S::kAsync, e.streamWaitEvent);
  visit("cuMemHostRegister_v2", S::kOptional, e.memHostRegister);
  visit("cuMemHostUnregister", S::kOptional, e.memHostUnregister);
  visit("cuDeviceGetName", S::kOptional, e.deviceGetName);
  visit("cuDeviceGetCount", S::kOptional, e.deviceGetCount);
  visit("cuCtxSetCurrent", S::kOptional, e.ctxSetCurrent);
  visit("cuMemGetInfo_v2", S::kOptional, e.memGetInfo);
  visit("cuEventQuery", S::kOptional, e.eventQuery);
  visit("cuModuleUnload", S::kOptional, e.moduleUnload);
}

enum CudaBindingState : int32_t {
  kCudaNotTried = 0,
  kCudaReady = 1,
  kCudaFailed = 2,
  kCudaTrying = 3,
};

struct CudaBinding {
  std::atomic<int32_t> state{kCudaNotTried};
  // The rest is written by the one attempt before state becomes ready.
  std::string name;                   // "cuda:" + device 0's name ("cuda:" without one)
  cuda::CUcontext context = nullptr;  // device 0's context, never destroyed
  cuda::CUdevice device = 0;
  int32_t multiprocessors = 0;  // attribute 16, 0 when unreadable
  int32_t copyEngines = 0;      // attribute 40, 0 when unreadable
  bool asyncReady = false;      // all eleven async entries were found
  CudaEntryPoints entries;      // the table, wrappers in place of six entries
  // The 25 entries the worker calls through (the table's, after the
  // wrappers went in); cuInit, the DtoH copy, page-locking and
  // cuDeviceGetCount are null here.
  CudaEntryPoints workerApi;
  // The driver's own entries that the wrappers call (null when absent).
  cuda::CuMemcpyDtoH realMemcpyDtoH = nullptr;
  cuda::CuMemcpyHtoD realMemcpyHtoD = nullptr;
  cuda::CuMemcpyDtoHAsync realMemcpyDtoHAsync = nullptr;
  cuda::CuMemcpyHtoDAsync realMemcpyHtoDAsync = nullptr;
  cuda::CuMemHostRegister realMemHostRegister = nullptr;
  cuda::CuMemHostUnregister realMemHostUnregister = nullptr;
};

// The one attempt to bind the driver, made by the first caller; true when
// the binding is ready. Every failure is silent and final for the process;
// a library that loaded stays loaded.
bool cudaInit();

// cudaInit, then device 0's name ("cuda:" + name), or "" when not ready.
std::string cudaDeviceName();

// The process's record. Read it only after cudaInit answered true.
const CudaBinding& cudaBinding();

// The entry points the worker calls through.
inline const CudaEntryPoints& cudaWorkerApi() { return cudaBinding().workerApi; }

// "cuda:" and the device's name as the driver gives it (just "cuda:"
// without cuDeviceGetName or when it fails), and a device attribute (0
// without cuDeviceGetAttribute or when the query fails): what the binding
// reads of device 0 and each worker of its own device.
std::string cudaDeviceLabel(const CudaEntryPoints& entries, cuda::CUdevice device);
int32_t cudaDeviceAttribute(const CudaEntryPoints& entries, int attribute, cuda::CUdevice device);

// Test hook: the library cudaInit opens in place of kCudaLibraryName (a
// path or another soname). Call before the first cudaInit.
void setCudaLibraryForTesting(std::string_view library);

// The address in the twin view of the large array that holds it (its
// second view's start + the offset), or the address itself when no
// registered large array with a twin view holds it.
const void* toTwinMapping(const void* address);

}  // namespace ot
