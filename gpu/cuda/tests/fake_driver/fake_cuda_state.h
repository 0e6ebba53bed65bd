// The fake CUDA driver's state: devices, contexts (current per thread),
// streams of queued operations, events, modules and kernels, device memory
// as recorded host allocations, and the logs tests read. One recursive lock
// guards all of it; every export holds it for its whole call, kernels
// included (their memory accesses take it again).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gpu/cuda/tests/fake_driver/fake_cuda_control.h"

namespace ot::fakecuda {

using cuda::CUresult;

struct Device {
  std::string name = "Fake CUDA Device";
  int multiprocessors = 20;
  int copyEngines = 2;
  uint64_t totalBytes = uint64_t{8} << 30;
  uint64_t freeBytes = uint64_t{6} << 30;
};

struct Context {
  int device = 0;
  CUresult failed = 0;  // sticky: a kernel failed in this context
};

// Whether one queued record has run; shared by its event and the waits on it.
struct RecordState {
  bool ran = false;
};

struct Module;

struct Function {
  Context* context = nullptr;
  const Module* module = nullptr;  // the module it came from
  bool unloaded = false;           // its module was unloaded: launches are refused
  std::string kernel;  // the registered host function's name
  FakeCudaKernel run = nullptr;
  std::vector<size_t> paramSizes;
};

struct Operation {
  enum Kind { kHtoD, kDtoH, kKernel, kRecord, kWait } kind = kHtoD;
  uint64_t id = 0;  // issue order across all streams
  Context* context = nullptr;
  // copies
  const void* source = nullptr;
  void* destination = nullptr;
  uint64_t device = 0;
  uint64_t bytes = 0;
  // kernels: the parameters as copied at launch
  Function* function = nullptr;
  unsigned grid[3] = {};
  unsigned block[3] = {};
  std::vector<std::vector<uint8_t>> params;
  // records (their own state) and waits (the awaited record's; none: nothing)
  std::shared_ptr<RecordState> record;
};

struct Stream {
  Context* context = nullptr;
  std::deque<Operation> queue;
};

struct Event {
  Context* context = nullptr;
  std::shared_ptr<RecordState> latest;  // none: never recorded (complete)
};

struct Module {
  Context* context = nullptr;
  std::string kernel;                                  // from the "// fake-kernel: NAME" line
  std::map<std::string, std::vector<size_t>> entries;  // .entry name -> parameter sizes
};

struct Injection {
  int remaining = 0;
  CUresult code = 0;
  bool lasting = false;  // every call from the nth on fails
};

struct State {
  std::recursive_mutex lock;
  bool initialized = false;
  std::vector<Device> devices = std::vector<Device>(1);
  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<Event>> events;
  std::vector<std::unique_ptr<Module>> modules;
  std::vector<std::unique_ptr<Function>> functions;
  std::map<std::string, FakeCudaKernel> kernels;

  // Device memory: base -> its bytes and device. Bases lie far apart, so an
  // address below one allocation never lands in another.
  struct Allocation {
    std::vector<uint8_t> bytes;
    int device = 0;
  };
  std::map<uint64_t, Allocation> deviceMemory;
  uint64_t nextDeviceBase = uint64_t{1} << 44;
  std::map<uintptr_t, size_t> hostAllocations;  // cuMemHostAlloc
  std::map<uintptr_t, size_t> registrations;    // cuMemHostRegister_v2

  bool deferred = false;
  uint64_t nextOperation = 1;
  std::map<std::string, Injection> injections;
  Injection kernelFailure;
  std::map<std::string, uint64_t> calls;
  uint64_t violations = 0;
  std::string firstViolation;
  uint64_t contextFaults = 0;
  std::vector<FakeCudaCopy> copies;
  std::vector<FakeCudaRegistration> registrationLog;
  std::vector<Event*> recordedEvents;
  std::vector<FakeCudaLaunchRecord> launches;
};

State& state();

// The calling thread's current context (none at first).
Context*& currentContext();

// Counts the call and answers an injected failure code, or 0.
CUresult enter(const char* entry);
// 201 without a current context (counted as a context fault), else 0.
CUresult needContext();
// True when the handle is one of the fake's and of the current context; a
// handle of another context is refused and counted as a context fault.
bool validStream(const Stream* stream);
bool validEvent(const Event* event);
bool validFunction(const Function* function);
bool validModule(const Module* module);

void violation(const std::string& what);

// Memory (fake_cuda_memory.cpp).
uint8_t* deviceBytes(uint64_t address, uint64_t bytes);
int hostKindOf(const void* host, uint64_t bytes);  // FakeCudaHostKind; -1 when it overruns
bool allocateDevice(int device, uint64_t bytes, uint64_t& address);
bool freeDevice(uint64_t address);
uint64_t deviceBytesInUse(int device);

// Work (fake_cuda_work.cpp): queue an operation on a stream (run at once
// unless deferred), and run what an event's record waits for.
void enqueue(Stream& stream, Operation operation);
void completeRecord(const std::shared_ptr<RecordState>& record);
void awaitRecord(const std::shared_ptr<RecordState>& record);
void runStream(Stream& stream);
int stepOperations(int n);
int pendingOperations();

// PTX texts (fake_cuda_ptx.cpp): the marker's kernel name and the .entry
// parameter lists; false when the text has no marker line.
bool parsePtx(const char* text, Module& module);

}  // namespace ot::fakecuda
