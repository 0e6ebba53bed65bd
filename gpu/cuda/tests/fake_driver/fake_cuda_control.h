// The fake CUDA driver's test controls: extra C exports of the fake
// libcuda.so.1 (tests/fake_driver/) that tests find with dlsym. They
// configure devices, register host functions as kernels, switch between
// immediate and deferred work, inject failures and read back what the
// driver saw. Every export takes the fake's one lock, so any thread may
// call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/cuda/cuda_driver_api.h"

extern "C" {

// One kernel launch as its host function sees it.
struct FakeCudaLaunch {
  unsigned grid[3];
  unsigned block[3];
  // Parameter i's bytes, copied at launch as the PTX declares them.
  void* const* params;
  const size_t* paramSizes;
  int paramCount;
  // The only way a kernel reaches device memory: the host bytes behind
  // [address, address + bytes), or null (and a recorded violation) when the
  // range does not lie inside one allocation.
  void* (*deviceBytes)(uint64_t address, uint64_t bytes);
};
typedef void (*FakeCudaKernel)(const FakeCudaLaunch* launch);

enum FakeCudaCopyKind { kFakeHtoD = 0, kFakeDtoH = 1, kFakeHtoDAsync = 2, kFakeDtoHAsync = 3 };
enum FakeCudaHostKind { kFakePageable = 0, kFakeStaging = 1, kFakeRegistered = 2 };

struct FakeCudaCopy {
  int kind;          // FakeCudaCopyKind
  const void* host;  // the host address the driver was given
  uint64_t device;
  uint64_t bytes;
  int hostKind;  // FakeCudaHostKind: what the host address lies in
};

struct FakeCudaRegistration {
  int registering;  // 1 cuMemHostRegister_v2, 0 cuMemHostUnregister
  const void* host;
  uint64_t bytes;  // 0 for an unregistration
  int result;
};

struct FakeCudaLaunchRecord {
  unsigned grid[3];
  unsigned block[3];
  char kernel[64];  // the host function's registered name
};

// Clears the logs, counters, injected failures and violations and returns
// to immediate mode (running what was deferred). Devices, contexts, memory,
// registrations and kernels stay.
void fakecuda_reset(void);

// Devices, before cuInit: count (default 1), and each one's name,
// multiprocessors, copy engines, total and free bytes.
void fakecuda_set_device_count(int count);
void fakecuda_set_device(int ordinal, const char* name, int multiprocessors, int copyEngines,
                         uint64_t totalBytes, uint64_t freeBytes);

// A host function for the kernels whose PTX text holds the line
// "// fake-kernel: NAME"; false when the name is taken.
int fakecuda_register(const char* name, FakeCudaKernel kernel);

// Deferred mode queues work per stream until it is stepped, completed or
// synchronized; immediate mode runs it at once. Leaving deferred mode runs
// everything queued.
void fakecuda_set_deferred(int deferred);
// Runs up to n runnable operations, oldest first; answers how many ran.
int fakecuda_step(int n);
// Runs what the event's latest record waits for (and nothing else).
void fakecuda_complete(ot::cuda::CUevent event);
int fakecuda_pending(void);

// The nth call of `entry` from now answers `code` without doing anything.
void fakecuda_fail(const char* entry, int nth, int code);
// The same, and every call of `entry` after the nth too, until the reset:
// a wait that never answers, while the work it would wait for stays queued.
void fakecuda_fail_from(const char* entry, int nth, int code);
// The nth kernel to run from now fails with `code`: its context's error is
// then sticky, as a real device's is.
void fakecuda_fail_kernel(int nth, int code);

// Bounds-checked device memory, for kernels and tests.
void* fakecuda_device_bytes(uint64_t address, uint64_t bytes);
// Out-of-bounds copies and kernel accesses, and the first one's text.
uint64_t fakecuda_violations(void);
const char* fakecuda_first_violation(void);
// Calls made without a current context, or on a handle of another context.
uint64_t fakecuda_context_faults(void);
uint64_t fakecuda_calls(const char* entry);

int fakecuda_copy_count(void);
int fakecuda_copy(int index, FakeCudaCopy* out);
int fakecuda_registration_count(void);
int fakecuda_registration(int index, FakeCudaRegistration* out);
// Bytes registered at exactly this address, or -1.
int64_t fakecuda_registered_bytes(const void* host);
// The events of the cuEventRecord calls since the reset, in call order.
int fakecuda_event_record_count(void);
ot::cuda::CUevent fakecuda_recorded_event(int index);
int fakecuda_launch_count(void);
int fakecuda_launch(int index, FakeCudaLaunchRecord* out);
// The device ordinal of a context (-1: not one of the fake's), the calling
// thread's current context, and how many contexts exist.
int fakecuda_context_device(ot::cuda::CUcontext context);
ot::cuda::CUcontext fakecuda_current_context(void);
int fakecuda_context_count(void);

}  // extern "C"
