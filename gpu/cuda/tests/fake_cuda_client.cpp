#include "gpu/cuda/tests/fake_cuda_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gpu/cuda/cuda_binding.h"

namespace ot::testing {
namespace {

template <class F>
void find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (slot == nullptr) ADD_FAILURE() << "the fake CUDA driver lacks " << name;
}

FakeCuda load(const std::string& path) {
  FakeCuda f{};
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ADD_FAILURE() << "cannot open " << path << ": " << dlerror();
    return f;
  }
  find(library, "fakecuda_reset", f.reset);
  find(library, "fakecuda_set_device_count", f.setDeviceCount);
  find(library, "fakecuda_set_device", f.setDevice);
  find(library, "fakecuda_register", f.registerKernel);
  find(library, "fakecuda_set_deferred", f.setDeferred);
  find(library, "fakecuda_step", f.step);
  find(library, "fakecuda_complete", f.complete);
  find(library, "fakecuda_pending", f.pending);
  find(library, "fakecuda_fail", f.fail);
  find(library, "fakecuda_fail_from", f.failFrom);
  find(library, "fakecuda_fail_kernel", f.failKernel);
  find(library, "fakecuda_device_bytes", f.deviceBytes);
  find(library, "fakecuda_violations", f.violations);
  find(library, "fakecuda_first_violation", f.firstViolation);
  find(library, "fakecuda_context_faults", f.contextFaults);
  find(library, "fakecuda_calls", f.calls);
  find(library, "fakecuda_copy_count", f.copyCount);
  find(library, "fakecuda_copy", f.copy);
  find(library, "fakecuda_registration_count", f.registrationCount);
  find(library, "fakecuda_registration", f.registration);
  find(library, "fakecuda_registered_bytes", f.registeredBytes);
  find(library, "fakecuda_event_record_count", f.eventRecordCount);
  find(library, "fakecuda_recorded_event", f.recordedEvent);
  find(library, "fakecuda_launch_count", f.launchCount);
  find(library, "fakecuda_launch", f.launch);
  find(library, "fakecuda_context_device", f.contextDevice);
  find(library, "fakecuda_current_context", f.currentContext);
  find(library, "fakecuda_context_count", f.contextCount);
  return f;
}

}  // namespace

std::string fakeCudaLibrary(std::string_view variant) {
  return std::string(OT_FAKE_CUDA_DIRECTORY) + "/" + std::string(variant) + "/libcuda.so.1";
}

const FakeCuda& useFakeCuda(std::string_view variant) {
  static const std::string chosen(variant);
  static const FakeCuda fake = [] {
    setCudaLibraryForTesting(fakeCudaLibrary(chosen));
    return load(fakeCudaLibrary(chosen));
  }();
  EXPECT_EQ(chosen, variant) << "one fake CUDA driver per process";
  return fake;
}

KernelLaunch::KernelLaunch(const FakeCudaLaunch& launch) : launch_(launch) {
  int64_t range[3] = {};
  std::memcpy(range, launch.params[1], sizeof range);
  lo = range[0];
  hi = range[1];
  step = range[2];
}

uint64_t KernelLaunch::address(int parameter) const {
  uint64_t value = 0;
  std::memcpy(&value, launch_.params[parameter], sizeof value);
  return value;
}

}  // namespace ot::testing
