// Test helper: the fake CUDA driver from a test's side. useFakeCuda points
// the binding at one variant of the fake (before the process's first
// cudaInit) and finds its control exports; KernelLaunch reads a launch as
// every kernel of this system receives it. Controls may be called from any
// thread (the fake has its own lock).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "gpu/cuda/tests/fake_driver/fake_cuda_control.h"

namespace ot::testing {

// The fake's controls, looked up with dlsym.
struct FakeCuda {
  decltype(&fakecuda_reset) reset;
  decltype(&fakecuda_set_device_count) setDeviceCount;
  decltype(&fakecuda_set_device) setDevice;
  decltype(&fakecuda_register) registerKernel;
  decltype(&fakecuda_set_deferred) setDeferred;
  decltype(&fakecuda_step) step;
  decltype(&fakecuda_complete) complete;
  decltype(&fakecuda_pending) pending;
  decltype(&fakecuda_fail) fail;
  decltype(&fakecuda_fail_from) failFrom;
  decltype(&fakecuda_fail_kernel) failKernel;
  decltype(&fakecuda_device_bytes) deviceBytes;
  decltype(&fakecuda_violations) violations;
  decltype(&fakecuda_first_violation) firstViolation;
  decltype(&fakecuda_context_faults) contextFaults;
  decltype(&fakecuda_calls) calls;
  decltype(&fakecuda_copy_count) copyCount;
  decltype(&fakecuda_copy) copy;
  decltype(&fakecuda_registration_count) registrationCount;
  decltype(&fakecuda_registration) registration;
  decltype(&fakecuda_registered_bytes) registeredBytes;
  decltype(&fakecuda_event_record_count) eventRecordCount;
  decltype(&fakecuda_recorded_event) recordedEvent;
  decltype(&fakecuda_launch_count) launchCount;
  decltype(&fakecuda_launch) launch;
  decltype(&fakecuda_context_device) contextDevice;
  decltype(&fakecuda_current_context) currentContext;
  decltype(&fakecuda_context_count) contextCount;
};

// The path of a variant's library: "full", or "without_" + an export name.
std::string fakeCudaLibrary(std::string_view variant);

// Sets the binding's library to the variant and loads its controls (once
// per process; a second call must name the same variant). Every control is
// found, or the test fails here.
const FakeCuda& useFakeCuda(std::string_view variant = "full");

// One launch as its host function reads it: parameter 0 the record by
// value, 1 the range {lo, hi, items per thread}, then device addresses.
class KernelLaunch {
 public:
  explicit KernelLaunch(const FakeCudaLaunch& launch);

  template <class Record>
  Record record() const {
    Record r;
    std::memcpy(&r, launch_.params[0], sizeof r);
    return r;
  }
  uint64_t address(int parameter) const;
  // count elements of T from element `first` of the pointer in `parameter`,
  // through the fake's bounds check (null when out of bounds).
  template <class T>
  T* elements(int parameter, int64_t first, int64_t count) const {
    const uint64_t at = address(parameter) + static_cast<uint64_t>(first) * sizeof(T);
    return static_cast<T*>(launch_.deviceBytes(at, static_cast<uint64_t>(count) * sizeof(T)));
  }
  // f(thread, first, last) for every thread that has items: [first, last).
  template <class F>
  void forEachThread(F&& f) const {
    const int64_t threads = int64_t{launch_.grid[0]} * launch_.block[0];
    for (int64_t t = 0; t < threads; ++t) {
      const int64_t first = lo + t * step;
      if (first >= hi) continue;
      f(t, first, first + step < hi ? first + step : hi);
    }
  }

  int64_t lo = 0;
  int64_t hi = 0;
  int64_t step = 0;

 private:
  const FakeCudaLaunch& launch_;
};

// Registers the host versions of the example blocks' PTX kernels ("saxpy",
// "sum", "butterfly") with the fake; a second call changes nothing.
void registerExampleKernels(const FakeCuda& fake);

}  // namespace ot::testing
