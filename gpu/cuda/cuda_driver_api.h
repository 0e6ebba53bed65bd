// The part of the CUDA driver API this system calls, declared here from the
// driver's published interface (no toolkit header is used): result codes,
// handle types, the few enum values passed, and one function type per
// entry point. The driver library is opened at run time (cuda_binding.h).
// Declarations only: no state, usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ot::cuda {

// Every entry point answers a CUresult; 0 is success, anything else a failure.
using CUresult = int;
using CUdevice = int;          // a device ordinal's handle
using CUdeviceptr = uint64_t;  // an address in device memory

// Opaque driver handles.
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
struct CUevent_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;
using CUevent = CUevent_st*;

// Result codes this system tells apart (all others are plain failures).
inline constexpr CUresult kCudaSuccess = 0;
inline constexpr CUresult kCudaErrorInvalidValue = 1;
inline constexpr CUresult kCudaErrorOutOfMemory = 2;
inline constexpr CUresult kCudaErrorNotInitialized = 3;
inline constexpr CUresult kCudaErrorInvalidDevice = 101;
inline constexpr CUresult kCudaErrorInvalidContext = 201;
inline constexpr CUresult kCudaErrorInvalidPtx = 218;
inline constexpr CUresult kCudaErrorInvalidHandle = 400;
inline constexpr CUresult kCudaErrorNotFound = 500;
inline constexpr CUresult kCudaErrorNotReady = 600;  // cuEventQuery: work still running
inline constexpr CUresult kCudaErrorIllegalAddress = 700;
inline constexpr CUresult kCudaErrorHostMemoryAlreadyRegistered = 712;
inline constexpr CUresult kCudaErrorHostMemoryNotRegistered = 713;

// Device attributes read (CUdevice_attribute).
inline constexpr int kCudaAttributeMultiprocessorCount = 16;
inline constexpr int kCudaAttributeAsyncEngineCount = 40;

// Flags passed.
inline constexpr unsigned kCudaStreamNonBlocking = 1;     // cuStreamCreate
inline constexpr unsigned kCudaEventDisableTiming = 2;    // cuEventCreate
inline constexpr unsigned kCudaHostRegisterPortable = 1;  // cuMemHostRegister_v2

// The entry points, in the order the binding looks them up.
using CuInit = CUresult (*)(unsigned flags);
using CuDeviceGet = CUresult (*)(CUdevice* device, int ordinal);
using CuCtxCreate = CUresult (*)(CUcontext* context, unsigned flags, CUdevice device);
using CuModuleLoadDataEx = CUresult (*)(CUmodule* module, const void* image, unsigned optionCount,
                                        int* options, void** optionValues);
using CuModuleGetFunction = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using CuMemAlloc = CUresult (*)(CUdeviceptr* address, size_t bytes);
using CuMemFree = CUresult (*)(CUdeviceptr address);
using CuMemcpyHtoD = CUresult (*)(CUdeviceptr destination, const void* source, size_t bytes);
using CuMemcpyDtoH = CUresult (*)(void* destination, CUdeviceptr source, size_t bytes);
using CuLaunchKernel = CUresult (*)(CUfunction function, unsigned gridX, unsigned gridY,
                                    unsigned gridZ, unsigned blockX, unsigned blockY,
                                    unsigned blockZ, unsigned sharedBytes, CUstream stream,
                                    void** params, void** extra);
using CuCtxSynchronize = CUresult (*)();
using CuDeviceGetAttribute = CUresult (*)(int* value, int attribute, CUdevice device);
using CuStreamCreate = CUresult (*)(CUstream* stream, unsigned flags);
using CuStreamSynchronize = CUresult (*)(CUstream stream);
using CuEventCreate = CUresult (*)(CUevent* event, unsigned flags);
using CuEventRecord = CUresult (*)(CUevent event, CUstream stream);
using CuEventSynchronize = CUresult (*)(CUevent event);
using CuMemHostAlloc = CUresult (*)(void** host, size_t bytes, unsigned flags);
using CuMemFreeHost = CUresult (*)(void* host);
using CuMemcpyHtoDAsync = CUresult (*)(CUdeviceptr destination, const void* source, size_t bytes,
                                       CUstream stream);
using CuMemcpyDtoHAsync = CUresult (*)(void* destination, CUdeviceptr source, size_t bytes,
                                       CUstream stream);
using CuStreamWaitEvent = CUresult (*)(CUstream stream, CUevent event, unsigned flags);
using CuMemHostRegister = CUresult (*)(void* host, size_t bytes, unsigned flags);
using CuMemHostUnregister = CUresult (*)(void* host);
using CuDeviceGetName = CUresult (*)(char* name, int length, CUdevice device);
using CuDeviceGetCount = CUresult (*)(int* count);
using CuCtxSetCurrent = CUresult (*)(CUcontext context);
using CuMemGetInfo = CUresult (*)(size_t* free, size_t* total);
using CuEventQuery = CUresult (*)(CUevent event);
using CuModuleUnload = CUresult (*)(CUmodule module);

}  // namespace ot::cuda
