// The fake driver's shared checks and its test controls.
#include <algorithm>
#include <cstring>

#include "gpu/cuda/tests/fake_driver/fake_cuda_state.h"

namespace ot::fakecuda {

State& state() {
  static State* const shared = new State;  // outlives every thread that still calls in
  return *shared;
}

Context*& currentContext() {
  thread_local Context* current = nullptr;
  return current;
}

CUresult enter(const char* entry) {
  State& s = state();
  ++s.calls[entry];
  auto it = s.injections.find(entry);
  if (it == s.injections.end() || --it->second.remaining > 0) return 0;
  const CUresult code = it->second.code;
  if (!it->second.lasting) s.injections.erase(it);
  return code;
}

CUresult needContext() {
  if (currentContext() != nullptr) return 0;
  ++state().contextFaults;
  return cuda::kCudaErrorInvalidContext;
}

namespace {

template <class T>
bool known(const std::vector<std::unique_ptr<T>>& all, const T* handle) {
  if (handle == nullptr) return false;
  if (std::none_of(all.begin(), all.end(), [&](const auto& h) { return h.get() == handle; })) {
    return false;
  }
  // The real driver refuses a handle of another context than the current
  // one; so does the fake, and it counts the fault.
  if (handle->context != currentContext()) {
    ++state().contextFaults;
    return false;
  }
  return true;
}

}  // namespace

bool validStream(const Stream* stream) { return known(state().streams, stream); }
bool validEvent(const Event* event) { return known(state().events, event); }
bool validFunction(const Function* function) { return known(state().functions, function); }
bool validModule(const Module* module) { return known(state().modules, module); }

void violation(const std::string& what) {
  State& s = state();
  if (s.violations++ == 0) s.firstViolation = what;
}

}  // namespace ot::fakecuda

using namespace ot::fakecuda;

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

template <class T>
int readLog(const std::vector<T>& log, int index, T* out) {
  if (index < 0 || static_cast<size_t>(index) >= log.size() || out == nullptr) return 0;
  *out = log[static_cast<size_t>(index)];
  return 1;
}

}  // namespace

extern "C" {

void fakecuda_reset(void) {
  Hold hold(state().lock);
  State& s = state();
  fakecuda_set_deferred(0);
  s.injections.clear();
  s.kernelFailure = {};
  s.calls.clear();
  s.violations = 0;
  s.firstViolation.clear();
  s.contextFaults = 0;
  s.copies.clear();
  s.registrationLog.clear();
  s.recordedEvents.clear();
  s.launches.clear();
}

void fakecuda_set_device_count(int count) {
  Hold hold(state().lock);
  state().devices.resize(static_cast<size_t>(std::max(count, 0)));
}

void fakecuda_set_device(int ordinal, const char* name, int multiprocessors, int copyEngines,
                         uint64_t totalBytes, uint64_t freeBytes) {
  Hold hold(state().lock);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= state().devices.size()) return;
  state().devices[static_cast<size_t>(ordinal)] = {name, multiprocessors, copyEngines, totalBytes,
                                                   freeBytes};
}

int fakecuda_register(const char* name, FakeCudaKernel kernel) {
  Hold hold(state().lock);
  return state().kernels.emplace(name, kernel).second ? 1 : 0;
}

void fakecuda_set_deferred(int deferred) {
  Hold hold(state().lock);
  state().deferred = deferred != 0;
  if (!deferred) {
    for (auto& stream : state().streams) runStream(*stream);
  }
}

int fakecuda_step(int n) {
  Hold hold(state().lock);
  return stepOperations(n);
}

void fakecuda_complete(ot::cuda::CUevent event) {
  Hold hold(state().lock);
  auto* e = reinterpret_cast<Event*>(event);
  for (auto& known : state().events) {
    if (known.get() == e) completeRecord(e->latest);
  }
}

int fakecuda_pending(void) {
  Hold hold(state().lock);
  return pendingOperations();
}

void fakecuda_fail(const char* entry, int nth, int code) {
  Hold hold(state().lock);
  state().injections[entry] = {nth, code};
}

void fakecuda_fail_from(const char* entry, int nth, int code) {
  Hold hold(state().lock);
  state().injections[entry] = {nth, code, true};
}

void fakecuda_fail_kernel(int nth, int code) {
  Hold hold(state().lock);
  state().kernelFailure = {nth, code};
}

void* fakecuda_device_bytes(uint64_t address, uint64_t bytes) {
  Hold hold(state().lock);
  return deviceBytes(address, bytes);
}

uint64_t fakecuda_violations(void) {
  Hold hold(state().lock);
  return state().violations;
}

const char* fakecuda_first_violation(void) {
  Hold hold(state().lock);
  return state().firstViolation.c_str();
}

uint64_t fakecuda_context_faults(void) {
  Hold hold(state().lock);
  return state().contextFaults;
}

uint64_t fakecuda_calls(const char* entry) {
  Hold hold(state().lock);
  auto it = state().calls.find(entry);
  return it == state().calls.end() ? 0 : it->second;
}

int fakecuda_copy_count(void) {
  Hold hold(state().lock);
  return static_cast<int>(state().copies.size());
}

int fakecuda_copy(int index, FakeCudaCopy* out) {
  Hold hold(state().lock);
  return readLog(state().copies, index, out);
}

int fakecuda_registration_count(void) {
  Hold hold(state().lock);
  return static_cast<int>(state().registrationLog.size());
}

int fakecuda_registration(int index, FakeCudaRegistration* out) {
  Hold hold(state().lock);
  return readLog(state().registrationLog, index, out);
}

int64_t fakecuda_registered_bytes(const void* host) {
  Hold hold(state().lock);
  auto it = state().registrations.find(reinterpret_cast<uintptr_t>(host));
  return it == state().registrations.end() ? -1 : static_cast<int64_t>(it->second);
}

int fakecuda_event_record_count(void) {
  Hold hold(state().lock);
  return static_cast<int>(state().recordedEvents.size());
}

ot::cuda::CUevent fakecuda_recorded_event(int index) {
  Hold hold(state().lock);
  const auto& log = state().recordedEvents;
  if (index < 0 || static_cast<size_t>(index) >= log.size()) return nullptr;
  return reinterpret_cast<ot::cuda::CUevent>(log[static_cast<size_t>(index)]);
}

int fakecuda_launch_count(void) {
  Hold hold(state().lock);
  return static_cast<int>(state().launches.size());
}

int fakecuda_launch(int index, FakeCudaLaunchRecord* out) {
  Hold hold(state().lock);
  return readLog(state().launches, index, out);
}

int fakecuda_context_device(ot::cuda::CUcontext context) {
  Hold hold(state().lock);
  for (auto& known : state().contexts) {
    if (reinterpret_cast<ot::cuda::CUcontext>(known.get()) == context) return known->device;
  }
  return -1;
}

ot::cuda::CUcontext fakecuda_current_context(void) {
  return reinterpret_cast<ot::cuda::CUcontext>(currentContext());
}

int fakecuda_context_count(void) {
  Hold hold(state().lock);
  return static_cast<int>(state().contexts.size());
}

}  // extern "C"
