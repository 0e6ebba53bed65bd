// The fake driver's 30 CUDA entry points. Each takes the lock, counts the
// call, answers an injected failure when one is due, checks its context and
// handles as the real driver does, and records what tests look at.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/cuda/tests/fake_driver/fake_cuda_state.h"

using namespace ot::cuda;
using namespace ot::fakecuda;

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// Every entry opens with this: the lock, the count and an injected failure.
#define FAKE_ENTER(name)   \
  Hold hold(state().lock); \
  if (CUresult injected = enter(name)) return injected

#define FAKE_NEED_CONTEXT() \
  if (CUresult missing = needContext()) return missing

Stream* asStream(CUstream s) { return reinterpret_cast<Stream*>(s); }
Event* asEvent(CUevent e) { return reinterpret_cast<Event*>(e); }
Function* asFunction(CUfunction f) { return reinterpret_cast<Function*>(f); }
Module* asModule(CUmodule m) { return reinterpret_cast<Module*>(m); }

bool validDevice(CUdevice device) {
  return device >= 0 && device < static_cast<int>(state().devices.size());
}

void logCopy(int kind, const void* host, CUdeviceptr device, size_t bytes, int hostKind) {
  state().copies.push_back({kind, host, device, bytes, hostKind});
}

// A copy's checks: its device range inside one allocation, its host range
// not running past a staging buffer or a registered range it starts in.
CUresult checkCopy(int kind, const void* host, CUdeviceptr device, size_t bytes) {
  if (host == nullptr || bytes == 0) return kCudaErrorInvalidValue;
  const int hostKind = hostKindOf(host, bytes);
  logCopy(kind, host, device, bytes, hostKind < 0 ? kFakePageable : hostKind);
  if (hostKind < 0) {
    violation("host range runs past its staging buffer or registered range");
    return kCudaErrorInvalidValue;
  }
  if (deviceBytes(device, bytes) == nullptr) return kCudaErrorInvalidValue;
  return kCudaSuccess;
}

CUresult queueCopy(int kind, void* hostDestination, const void* hostSource, CUdeviceptr device,
                   size_t bytes, CUstream stream) {
  const void* host = hostDestination != nullptr ? hostDestination : hostSource;
  if (!validStream(asStream(stream))) return kCudaErrorInvalidHandle;
  if (asStream(stream)->context->failed) return asStream(stream)->context->failed;
  if (CUresult bad = checkCopy(kind, host, device, bytes)) return bad;
  Operation op;
  op.kind = hostDestination != nullptr ? Operation::kDtoH : Operation::kHtoD;
  op.source = hostSource;
  op.destination = hostDestination;
  op.device = device;
  op.bytes = bytes;
  enqueue(*asStream(stream), std::move(op));
  return kCudaSuccess;
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned flags) {
  FAKE_ENTER("cuInit");
  if (flags != 0) return kCudaErrorInvalidValue;
  state().initialized = true;
  return kCudaSuccess;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  FAKE_ENTER("cuDeviceGet");
  if (!state().initialized) return kCudaErrorNotInitialized;
  if (device == nullptr || !validDevice(ordinal)) return kCudaErrorInvalidDevice;
  *device = ordinal;
  return kCudaSuccess;
}

CUresult cuCtxCreate_v2(CUcontext* context, unsigned flags, CUdevice device) {
  FAKE_ENTER("cuCtxCreate_v2");
  if (!state().initialized) return kCudaErrorNotInitialized;
  if (context == nullptr || flags != 0) return kCudaErrorInvalidValue;
  if (!validDevice(device)) return kCudaErrorInvalidDevice;
  auto made = std::make_unique<Context>();
  made->device = device;
  currentContext() = made.get();
  *context = reinterpret_cast<CUcontext>(made.get());
  state().contexts.push_back(std::move(made));
  return kCudaSuccess;
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned, int*, void**) {
  FAKE_ENTER("cuModuleLoadDataEx");
  FAKE_NEED_CONTEXT();
  if (module == nullptr || image == nullptr) return kCudaErrorInvalidValue;
  auto made = std::make_unique<Module>();
  made->context = currentContext();
  if (!parsePtx(static_cast<const char*>(image), *made)) return kCudaErrorInvalidPtx;
  *module = reinterpret_cast<CUmodule>(made.get());
  state().modules.push_back(std::move(made));
  return kCudaSuccess;
}

CUresult cuModuleUnload(CUmodule module) {
  FAKE_ENTER("cuModuleUnload");
  FAKE_NEED_CONTEXT();
  Module* m = asModule(module);
  if (!validModule(m)) return kCudaErrorInvalidHandle;
  // Its functions go with it, as on the real driver (a kernel still queued
  // runs as it was).
  for (const auto& f : state().functions) f->unloaded = f->unloaded || f->module == m;
  std::erase_if(state().modules, [&](const auto& held) { return held.get() == m; });
  return kCudaSuccess;
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  FAKE_ENTER("cuModuleGetFunction");
  FAKE_NEED_CONTEXT();
  Module* m = asModule(module);
  if (function == nullptr || name == nullptr || !validModule(m)) return kCudaErrorInvalidHandle;
  auto entry = m->entries.find(name);
  auto kernel = state().kernels.find(m->kernel);
  if (entry == m->entries.end() || kernel == state().kernels.end()) return kCudaErrorNotFound;
  auto made = std::make_unique<Function>();
  made->context = m->context;
  made->module = m;
  made->kernel = m->kernel;
  made->run = kernel->second;
  made->paramSizes = entry->second;
  *function = reinterpret_cast<CUfunction>(made.get());
  state().functions.push_back(std::move(made));
  return kCudaSuccess;
}

CUresult cuMemAlloc_v2(CUdeviceptr* address, size_t bytes) {
  FAKE_ENTER("cuMemAlloc_v2");
  FAKE_NEED_CONTEXT();
  if (address == nullptr || bytes == 0) return kCudaErrorInvalidValue;
  uint64_t made = 0;
  if (!allocateDevice(currentContext()->device, bytes, made)) return kCudaErrorOutOfMemory;
  *address = made;
  return kCudaSuccess;
}

CUresult cuMemFree_v2(CUdeviceptr address) {
  FAKE_ENTER("cuMemFree_v2");
  FAKE_NEED_CONTEXT();
  return freeDevice(address) ? kCudaSuccess : kCudaErrorInvalidValue;
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, size_t bytes) {
  FAKE_ENTER("cuMemcpyHtoD_v2");
  FAKE_NEED_CONTEXT();
  if (CUresult bad = checkCopy(kFakeHtoD, source, destination, bytes)) return bad;
  std::memcpy(deviceBytes(destination, bytes), source, bytes);
  return kCudaSuccess;
}

CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, size_t bytes) {
  FAKE_ENTER("cuMemcpyDtoH_v2");
  FAKE_NEED_CONTEXT();
  if (CUresult bad = checkCopy(kFakeDtoH, destination, source, bytes)) return bad;
  std::memcpy(destination, deviceBytes(source, bytes), bytes);
  return kCudaSuccess;
}

CUresult cuLaunchKernel(CUfunction function, unsigned gridX, unsigned gridY, unsigned gridZ,
                        unsigned blockX, unsigned blockY, unsigned blockZ, unsigned sharedBytes,
                        CUstream stream, void** params, void** extra) {
  FAKE_ENTER("cuLaunchKernel");
  FAKE_NEED_CONTEXT();
  Function* f = asFunction(function);
  if (!validFunction(f) || f->unloaded || !validStream(asStream(stream))) {
    return kCudaErrorInvalidHandle;
  }
  if (f->context->failed) return f->context->failed;
  const uint64_t threads = uint64_t{blockX} * blockY * blockZ;
  if (gridX == 0 || gridY == 0 || gridZ == 0 || threads == 0 || threads > 1024 ||
      sharedBytes != 0 || extra != nullptr || (params == nullptr && !f->paramSizes.empty())) {
    return kCudaErrorInvalidValue;
  }
  Operation op;
  op.kind = Operation::kKernel;
  op.function = f;
  op.grid[0] = gridX, op.grid[1] = gridY, op.grid[2] = gridZ;
  op.block[0] = blockX, op.block[1] = blockY, op.block[2] = blockZ;
  for (size_t i = 0; i < f->paramSizes.size(); ++i) {
    const auto* value = static_cast<const uint8_t*>(params[i]);
    op.params.emplace_back(value, value + f->paramSizes[i]);  // copied now, as the driver does
  }
  FakeCudaLaunchRecord record{};
  std::memcpy(record.grid, op.grid, sizeof record.grid);
  std::memcpy(record.block, op.block, sizeof record.block);
  std::strncpy(record.kernel, f->kernel.c_str(), sizeof record.kernel - 1);
  state().launches.push_back(record);
  enqueue(*asStream(stream), std::move(op));
  return kCudaSuccess;
}

CUresult cuCtxSynchronize() {
  FAKE_ENTER("cuCtxSynchronize");
  FAKE_NEED_CONTEXT();
  for (auto& stream : state().streams) {
    if (stream->context == currentContext()) runStream(*stream);
  }
  return currentContext()->failed;
}

CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  FAKE_ENTER("cuDeviceGetAttribute");
  if (!state().initialized) return kCudaErrorNotInitialized;
  if (value == nullptr || !validDevice(device)) return kCudaErrorInvalidDevice;
  const Device& d = state().devices[static_cast<size_t>(device)];
  if (attribute == kCudaAttributeMultiprocessorCount) {
    *value = d.multiprocessors;
  } else if (attribute == kCudaAttributeAsyncEngineCount) {
    *value = d.copyEngines;
  } else {
    return kCudaErrorInvalidValue;
  }
  return kCudaSuccess;
}

CUresult cuStreamCreate(CUstream* stream, unsigned flags) {
  FAKE_ENTER("cuStreamCreate");
  FAKE_NEED_CONTEXT();
  if (stream == nullptr || flags > 1) return kCudaErrorInvalidValue;
  auto made = std::make_unique<Stream>();
  made->context = currentContext();
  *stream = reinterpret_cast<CUstream>(made.get());
  state().streams.push_back(std::move(made));
  return kCudaSuccess;
}

CUresult cuStreamSynchronize(CUstream stream) {
  FAKE_ENTER("cuStreamSynchronize");
  FAKE_NEED_CONTEXT();
  if (!validStream(asStream(stream))) return kCudaErrorInvalidHandle;
  runStream(*asStream(stream));
  return asStream(stream)->context->failed;
}

CUresult cuEventCreate(CUevent* event, unsigned flags) {
  FAKE_ENTER("cuEventCreate");
  FAKE_NEED_CONTEXT();
  if (event == nullptr || flags > 15) return kCudaErrorInvalidValue;
  auto made = std::make_unique<Event>();
  made->context = currentContext();
  *event = reinterpret_cast<CUevent>(made.get());
  state().events.push_back(std::move(made));
  return kCudaSuccess;
}

CUresult cuEventRecord(CUevent event, CUstream stream) {
  FAKE_ENTER("cuEventRecord");
  FAKE_NEED_CONTEXT();
  Event* e = asEvent(event);
  if (!validEvent(e) || !validStream(asStream(stream))) return kCudaErrorInvalidHandle;
  if (e->context->failed) return e->context->failed;
  e->latest = std::make_shared<RecordState>();
  state().recordedEvents.push_back(e);
  Operation op;
  op.kind = Operation::kRecord;
  op.record = e->latest;
  enqueue(*asStream(stream), std::move(op));
  return kCudaSuccess;
}

CUresult cuEventSynchronize(CUevent event) {
  FAKE_ENTER("cuEventSynchronize");
  FAKE_NEED_CONTEXT();
  Event* e = asEvent(event);
  if (!validEvent(e)) return kCudaErrorInvalidHandle;
  completeRecord(e->latest);
  return e->context->failed;
}

CUresult cuMemHostAlloc(void** host, size_t bytes, unsigned flags) {
  FAKE_ENTER("cuMemHostAlloc");
  FAKE_NEED_CONTEXT();
  if (host == nullptr || bytes == 0 || flags != 0) return kCudaErrorInvalidValue;
  void* made = std::malloc(bytes);  // exactly the bytes asked for: overruns show
  if (made == nullptr) return kCudaErrorOutOfMemory;
  state().hostAllocations[reinterpret_cast<uintptr_t>(made)] = bytes;
  *host = made;
  return kCudaSuccess;
}

CUresult cuMemFreeHost(void* host) {
  FAKE_ENTER("cuMemFreeHost");
  FAKE_NEED_CONTEXT();
  if (state().hostAllocations.erase(reinterpret_cast<uintptr_t>(host)) == 0) {
    return kCudaErrorInvalidValue;
  }
  std::free(host);
  return kCudaSuccess;
}

CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr destination, const void* source, size_t bytes,
                              CUstream stream) {
  FAKE_ENTER("cuMemcpyHtoDAsync_v2");
  FAKE_NEED_CONTEXT();
  return queueCopy(kFakeHtoDAsync, nullptr, source, destination, bytes, stream);
}

CUresult cuMemcpyDtoHAsync_v2(void* destination, CUdeviceptr source, size_t bytes,
                              CUstream stream) {
  FAKE_ENTER("cuMemcpyDtoHAsync_v2");
  FAKE_NEED_CONTEXT();
  return queueCopy(kFakeDtoHAsync, destination, nullptr, source, bytes, stream);
}

CUresult cuStreamWaitEvent(CUstream stream, CUevent event, unsigned flags) {
  FAKE_ENTER("cuStreamWaitEvent");
  FAKE_NEED_CONTEXT();
  Event* e = asEvent(event);
  if (!validStream(asStream(stream)) || !validEvent(e)) return kCudaErrorInvalidHandle;
  if (flags != 0) return kCudaErrorInvalidValue;
  Operation op;
  op.kind = Operation::kWait;
  op.record = e->latest;
  enqueue(*asStream(stream), std::move(op));
  return kCudaSuccess;
}

CUresult cuMemHostRegister_v2(void* host, size_t bytes, unsigned flags) {
  FAKE_ENTER("cuMemHostRegister_v2");
  FAKE_NEED_CONTEXT();
  State& s = state();
  CUresult result = kCudaSuccess;
  const auto start = reinterpret_cast<uintptr_t>(host);
  if (host == nullptr || bytes == 0 || flags > 15) {
    result = kCudaErrorInvalidValue;
  } else {
    auto next = s.registrations.lower_bound(start);
    bool overlaps = next != s.registrations.end() && next->first < start + bytes;
    if (next != s.registrations.begin()) {
      auto previous = std::prev(next);
      overlaps = overlaps || previous->first + previous->second > start;
    }
    if (overlaps) {
      result = kCudaErrorHostMemoryAlreadyRegistered;
    } else {
      s.registrations[start] = bytes;
    }
  }
  s.registrationLog.push_back({1, host, bytes, result});
  return result;
}

CUresult cuMemHostUnregister(void* host) {
  FAKE_ENTER("cuMemHostUnregister");
  FAKE_NEED_CONTEXT();
  State& s = state();
  const CUresult result = s.registrations.erase(reinterpret_cast<uintptr_t>(host)) == 1
                              ? kCudaSuccess
                              : kCudaErrorHostMemoryNotRegistered;
  s.registrationLog.push_back({0, host, 0, result});
  return result;
}

CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  FAKE_ENTER("cuDeviceGetName");
  if (!state().initialized) return kCudaErrorNotInitialized;
  if (name == nullptr || length < 1) return kCudaErrorInvalidValue;
  if (!validDevice(device)) return kCudaErrorInvalidDevice;
  const std::string& text = state().devices[static_cast<size_t>(device)].name;
  const size_t n = std::min(text.size(), static_cast<size_t>(length) - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return kCudaSuccess;
}

CUresult cuDeviceGetCount(int* count) {
  FAKE_ENTER("cuDeviceGetCount");
  if (!state().initialized) return kCudaErrorNotInitialized;
  if (count == nullptr) return kCudaErrorInvalidValue;
  *count = static_cast<int>(state().devices.size());
  return kCudaSuccess;
}

CUresult cuCtxSetCurrent(CUcontext context) {
  FAKE_ENTER("cuCtxSetCurrent");
  auto* c = reinterpret_cast<Context*>(context);
  if (c != nullptr) {
    auto& all = state().contexts;
    if (std::none_of(all.begin(), all.end(), [&](auto& known) { return known.get() == c; })) {
      return kCudaErrorInvalidContext;
    }
  }
  currentContext() = c;
  return kCudaSuccess;
}

CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  FAKE_ENTER("cuMemGetInfo_v2");
  FAKE_NEED_CONTEXT();
  if (free == nullptr || total == nullptr) return kCudaErrorInvalidValue;
  const Device& d = state().devices[static_cast<size_t>(currentContext()->device)];
  const uint64_t used = deviceBytesInUse(currentContext()->device);
  *total = d.totalBytes;
  *free = d.freeBytes > used ? d.freeBytes - used : 0;
  return kCudaSuccess;
}

CUresult cuEventQuery(CUevent event) {
  FAKE_ENTER("cuEventQuery");
  FAKE_NEED_CONTEXT();
  Event* e = asEvent(event);
  if (!validEvent(e)) return kCudaErrorInvalidHandle;
  if (e->context->failed) return e->context->failed;
  return !e->latest || e->latest->ran ? kCudaSuccess : kCudaErrorNotReady;
}

}  // extern "C"
