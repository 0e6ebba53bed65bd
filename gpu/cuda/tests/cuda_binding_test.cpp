// The CUDA driver binding: the one attempt per process (each case that
// makes it runs in a child process), the driver variants that lack one
// export each, the report line, and the twin redirection of the wrappers.
#include "gpu/cuda/cuda_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gpu/cuda/cuda_pinning.h"
#include "gpu/cuda/cuda_worker.h"
#include "gpu/cuda/tests/fake_cuda_client.h"
#include "par/host_array/host_array.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

using testing::fakeCudaLibrary;
using testing::useFakeCuda;

// Runs `check` in this (child) process and ends it: status 0 when it held.
template <class Check>
[[noreturn]] void exitWith(Check check) {
  std::exit(check() ? 0 : 1);
}

bool expect(bool held, const std::string& what) {
  if (!held) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return held;
}

TEST(CudaBindingOnce, WithoutTheLibraryNothingIsEverTriedAgain) {
  EXPECT_EXIT(
      exitWith([] {
        setCudaLibraryForTesting("/nonexistent/libcuda.so.1");
        bool ok =
            expect(!cudaInit(), "no binding") && expect(cudaDeviceName().empty(), "empty name");
        // A driver appearing later is never looked at.
        setCudaLibraryForTesting(fakeCudaLibrary("full"));
        ok = ok && expect(!cudaInit(), "still none") &&
             expect(cudaDeviceName().empty(), "still no name") &&
             expect(dlopen(fakeCudaLibrary("full").c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr,
                    "the fake was never loaded");
        std::vector<std::shared_ptr<ParWorker>> workers;
        addCudaWorkers(workers);
        return ok && expect(workers.empty(), "no workers");
      }),
      ::testing::ExitedWithCode(0), "");
}

TEST(CudaBindingOnce, ConcurrentFirstCallersShareOneAttempt) {
  EXPECT_EXIT(exitWith([] {
                const testing::FakeCuda& fake = useFakeCuda();
                std::atomic<int> ready{0};
                std::atomic<int> go{0};
                std::vector<std::thread> threads;
                for (int t = 0; t < 8; ++t) {
                  threads.emplace_back([&] {
                    go.fetch_add(1);
                    while (go.load() < 8) std::this_thread::yield();
                    ready += cudaInit() && cudaDeviceName() == "cuda:Fake CUDA Device" ? 1 : 0;
                  });
                }
                for (std::thread& t : threads) t.join();
                const CudaBinding& b = cudaBinding();
                return expect(ready == 8, "every caller sees the binding") &&
                       expect(fake.calls("cuInit") == 1, "one cuInit") &&
                       expect(fake.contextCount() == 1, "one context") &&
                       expect(fake.contextDevice(b.context) == 0, "on device 0") &&
                       expect(b.multiprocessors == 20 && b.copyEngines == 2, "attributes") &&
                       expect(b.asyncReady, "async entries");
              }),
              ::testing::ExitedWithCode(0), "");
}

// The report line of a successful attempt, captured in a child.
[[noreturn]] void exitWithReport(const char* report, const std::string& expected) {
  if (report != nullptr) setenv("OT_PAR_REPORT", report, 1);
  testing::CaptureStdout capture;
  useFakeCuda();
  bool ready = cudaInit() && cudaInit();
  std::string text = capture.finish();
  std::exit(expect(ready, "ready") && expect(text == expected, "report was: " + text) ? 0 : 1);
}

TEST(CudaBindingOnce, ReportsDeviceZeroOnceWhenAsked) {
  const std::string line =
      "par: CUDA device 0 is cuda:Fake CUDA Device, 20 multiprocessors, 2 copy engine(s)\n";
  EXPECT_EXIT(exitWithReport("1", line), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exitWithReport("", ""), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exitWithReport(nullptr, ""), ::testing::ExitedWithCode(0), "");
}

// --- Drivers that lack one export each.

struct VariantCase {
  const char* leftOut;
  bool ready = true;
  bool asyncReady = true;
  bool workers = true;  // addCudaWorkers adds the one device
  bool pins = true;     // a 2 MiB large array can be page-locked
  bool named = true;    // names carry the device's name
  bool memory = true;   // deviceMemory can tell
  bool attributes = true;
};

VariantCase requiredMissing(const char* name) { return {name, false, false, false, false}; }
VariantCase asyncMissing(const char* name) { return {name, true, false, false}; }

const VariantCase kVariants[] = {
    requiredMissing("cuInit"),
    requiredMissing("cuDeviceGet"),
    requiredMissing("cuCtxCreate_v2"),
    requiredMissing("cuModuleLoadDataEx"),
    requiredMissing("cuModuleGetFunction"),
    requiredMissing("cuMemAlloc_v2"),
    requiredMissing("cuMemFree_v2"),
    requiredMissing("cuMemcpyHtoD_v2"),
    requiredMissing("cuMemcpyDtoH_v2"),
    requiredMissing("cuLaunchKernel"),
    requiredMissing("cuCtxSynchronize"),
    {"cuDeviceGetAttribute", true, false, false, true, true, true, false},
    asyncMissing("cuStreamCreate"),
    asyncMissing("cuStreamSynchronize"),
    asyncMissing("cuEventCreate"),
    asyncMissing("cuEventRecord"),
    asyncMissing("cuEventSynchronize"),
    asyncMissing("cuMemHostAlloc"),
    asyncMissing("cuMemFreeHost"),
    asyncMissing("cuMemcpyHtoDAsync_v2"),
    asyncMissing("cuMemcpyDtoHAsync_v2"),
    asyncMissing("cuStreamWaitEvent"),
    {"cuMemHostRegister_v2", true, true, true, false},
    {"cuMemHostUnregister", true, true, true, false},
    {"cuDeviceGetName", true, true, true, true, false},
    {"cuDeviceGetCount", true, true, false},
    {"cuCtxSetCurrent", true, true, false},
    {"cuMemGetInfo_v2", true, true, true, true, true, false},
    {"cuEventQuery", true, true, false},
    {"cuModuleUnload"},  // modules past the kernel cache are then never unloaded
};

bool bindingAsExpected(const VariantCase& c) {
  setCudaLibraryForTesting(fakeCudaLibrary(std::string("without_") + c.leftOut));
  if (!c.ready) {
    std::vector<std::shared_ptr<ParWorker>> workers;
    addCudaWorkers(workers);
    return expect(!cudaInit(), "not ready") && expect(cudaDeviceName().empty(), "no name") &&
           expect(workers.empty(), "no workers");
  }
  if (!expect(cudaInit(), "ready")) return false;
  const CudaBinding& b = cudaBinding();
  const std::string name = c.named ? "cuda:Fake CUDA Device" : "cuda:";
  bool ok = expect(b.asyncReady == c.asyncReady, "asyncReady") &&
            expect(cudaDeviceName() == name, "binding name " + cudaDeviceName()) &&
            expect((b.multiprocessors == 20) == c.attributes, "multiprocessors") &&
            expect((b.copyEngines == 2) == c.attributes, "copy engines");
  std::vector<std::shared_ptr<ParWorker>> workers;
  addCudaWorkers(workers);
  ok = ok && expect(workers.size() == (c.workers ? 1u : 0u), "worker count");
  if (!workers.empty()) {
    uint64_t total = 0;
    uint64_t free = 0;
    workers[0]->deviceMemory(total, free);
    ok = ok && expect(workers[0]->name() == name, "worker name " + workers[0]->name()) &&
         expect((total == (uint64_t{8} << 30)) == c.memory, "total memory") &&
         expect(c.memory || free == 0, "free memory");
    LargeArrayPtr array(allocLargeArray(2 << 20, 1, nullptr));
    ok = ok && expect(pinHostRange(array.get(), 2 << 20) == c.pins, "pinning");
  }
  return ok;
}

class CudaVariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(CudaVariantTest, BindsAsTheMissingExportAllows) {
  EXPECT_EXIT(exitWith([] { return bindingAsExpected(GetParam()); }), ::testing::ExitedWithCode(0),
              "");
}

INSTANTIATE_TEST_SUITE_P(Without, CudaVariantTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.leftOut); });

TEST(CudaVariants, CoverEveryExport) {
  CudaEntryPoints entries;
  size_t index = 0;
  forEachCudaEntry(entries, [&](const char* name, CudaEntrySet set, auto&) {
    ASSERT_LT(index, std::size(kVariants));
    EXPECT_STREQ(kVariants[index].leftOut, name);
    EXPECT_EQ(!kVariants[index].ready, set == CudaEntrySet::kRequired) << name;
    ++index;
  });
  EXPECT_EQ(index, 30u);
}

// --- The twin redirection, on the full fake in this process.

class TwinMappingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useFakeCuda();
    ASSERT_TRUE(cudaInit());
  }
  void SetUp() override { useFakeCuda().reset(); }
  void TearDown() override { setLargeArraysOnHeapForTesting(false); }
};

TEST_F(TwinMappingTest, AddressesInsideATwinArrayMoveToItsSecondView) {
  LargeArrayPtr array(allocLargeArray(100000, 1, nullptr));
  auto* start = static_cast<char*>(array.get());
  auto* twin = static_cast<char*>(twinAddress(start));
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(toTwinMapping(start), twin);
  EXPECT_EQ(toTwinMapping(start + 4321), twin + 4321);
  EXPECT_EQ(toTwinMapping(start + 99999), twin + 99999);
  EXPECT_EQ(toTwinMapping(start + 100000), start + 100000);  // one past the end
  int onStack = 0;
  EXPECT_EQ(toTwinMapping(&onStack), &onStack);
  setLargeArraysOnHeapForTesting(true);
  LargeArrayPtr heap(allocLargeArray(100000, 1, nullptr));
  EXPECT_EQ(toTwinMapping(static_cast<char*>(heap.get()) + 8), static_cast<char*>(heap.get()) + 8);
}

TEST_F(TwinMappingTest, WrappersHandTheDriverTheTwinAndItsAnswerBack) {
  const testing::FakeCuda& fake = useFakeCuda();
  const CudaEntryPoints& e = cudaBinding().entries;
  e.ctxSetCurrent(cudaBinding().context);
  cuda::CUdeviceptr device = 0;
  ASSERT_EQ(e.memAlloc(&device, 4096), 0);
  LargeArrayPtr array(allocLargeArray(65536, 1, nullptr));
  auto* start = static_cast<char*>(array.get());
  std::vector<char> heap(4096, 'h');

  ASSERT_EQ(e.memcpyHtoD(device, start + 16, 4096), 0);
  ASSERT_EQ(e.memcpyDtoH(heap.data(), device, 4096), 0);
  ASSERT_EQ(fake.copyCount(), 2);
  FakeCudaCopy copy{};
  fake.copy(0, &copy);
  EXPECT_EQ(copy.host, static_cast<char*>(twinAddress(start)) + 16);
  fake.copy(1, &copy);
  EXPECT_EQ(copy.host, heap.data());  // outside every large array: unchanged
  EXPECT_EQ(heap[0], 0);              // the array's zeros came back

  // Failures come back as the driver gave them, and nothing else is done.
  fake.fail("cuMemcpyHtoD_v2", 1, 999);
  EXPECT_EQ(e.memcpyHtoD(device, heap.data(), 4096), 999);
  EXPECT_EQ(e.memcpyHtoD(device, heap.data(), 8192), cuda::kCudaErrorInvalidValue);
  EXPECT_EQ(fake.copyCount(), 3);
  EXPECT_EQ(fake.violations(), 1u);  // the 8192-byte copy ran past the allocation
  EXPECT_EQ(e.memFree(device), 0);
}

TEST_F(TwinMappingTest, WorkerCopyHoldsTheWrappersItCalls) {
  const CudaBinding& b = cudaBinding();
  EXPECT_EQ(b.workerApi.memcpyHtoD, b.entries.memcpyHtoD);
  EXPECT_EQ(b.workerApi.memcpyHtoDAsync, b.entries.memcpyHtoDAsync);
  EXPECT_EQ(b.workerApi.memcpyDtoHAsync, b.entries.memcpyDtoHAsync);
  EXPECT_NE(b.entries.memcpyHtoD, b.realMemcpyHtoD);
  EXPECT_NE(b.entries.memHostRegister, b.realMemHostRegister);
  // The five entries the worker never calls are left out of its copy; the
  // stream and context waits stay, for a device loss.
  EXPECT_EQ(b.workerApi.init, nullptr);
  EXPECT_EQ(b.workerApi.memcpyDtoH, nullptr);
  EXPECT_EQ(b.workerApi.deviceGetCount, nullptr);
  EXPECT_NE(b.workerApi.ctxSetCurrent, nullptr);
  EXPECT_NE(b.workerApi.eventQuery, nullptr);
  EXPECT_NE(b.workerApi.streamSynchronize, nullptr);
  EXPECT_NE(b.workerApi.ctxSynchronize, nullptr);
}

}  // namespace
}  // namespace ot
