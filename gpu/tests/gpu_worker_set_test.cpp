// The worker set and the warm-up over the GPU layers' registration, with
// the CUDA worker on the fake driver, the Vulkan device on lavapipe, and
// the Vulkan worker's factory seam (a fake worker with a name of the Vulkan
// form). Each interface opens once per process, so each case runs in a
// child process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <latch>
#include <regex>
#include <string>
#include <vector>

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_worker.h"
#include "gpu/cuda/tests/fake_cuda_client.h"
#include "gpu/gpu_factories.h"
#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_worker.h"
#include "par/examples/saxpy.h"
#include "par/gpu_warm_up.h"
#include "par/layout.h"
#include "par/testing/fake_gpu_worker.h"
#include "par/worker_set.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/in_child_process.h"

namespace ot {
namespace {

using testing::expectInChildProcess;

constexpr int64_t kReportMillis = 30000;  // a bound only: the wait ends with the report
constexpr char kVulkanName[] = "vulkan:NVIDIA RTX A2000:10de:2531";

// Two cards on the fake driver; the second is the one the fake Vulkan
// worker drives.
const testing::FakeCuda& twoCards() {
  const testing::FakeCuda& fake = testing::useFakeCuda();
  fake.setDeviceCount(2);
  fake.setDevice(0, "NVIDIA GeForce RTX 4090", 128, 2, uint64_t{24} << 30, uint64_t{20} << 30);
  fake.setDevice(1, "NVIDIA RTX A2000", 26, 2, uint64_t{12} << 30, uint64_t{10} << 30);
  testing::registerExampleKernels(fake);
  return fake;
}

// The Vulkan worker's seam: a fake GPU worker with the Vulkan name.
void registerFakeVulkan() {
  registerVulkanFactories([] { return std::make_shared<FakeGpuWorker>(kVulkanName); }, {});
}

// The saxpy example over 4096 items, with its layout for the worker's
// section (both GPU workers run saxpy).
struct Saxpy {
  explicit Saxpy(ParWorker& worker) {
    std::optional<SourceView> section = worker.pickSource(text);
    if (section) layout = buildLayout(block, *section, 0, kItems, 0, kItems);
  }
  static constexpr int64_t kItems = 4096;
  std::vector<float> x = std::vector<float>(kItems, 1.0f);
  std::vector<float> y = std::vector<float>(kItems, 2.0f);
  examples::SaxpyBlock block{3.0f, x.data(), y.data(), kItems};
  SourceView text = block.sourceText();
  std::optional<ParLayout> layout;
};

std::string namesOf(const ParWorkerList& list) {
  std::string names;
  for (const std::shared_ptr<ParWorker>& worker : list) {
    names += (names.empty() ? "" : ",") + worker->name();
  }
  return names;
}

class GpuWorkerSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"OT_PAR_WORKERS", "OT_PAR_GPU", "OT_PAR_REPORT", "OT_PAR_WARMUP",
                             "OT_PAR_CUDA_DEVICES", "OT_PAR"}) {
      unsetenv(name);
    }
  }
};

TEST_F(GpuWorkerSetTest, CudaWorkersComeFirstAndTheSameCardStandsAside) {
  expectInChildProcess([] {
    const testing::FakeCuda& fake = twoCards();
    registerGpuFactories();
    registerFakeVulkan();
    const ParWorkerList& list = ensureWorkers();
    ASSERT_EQ(namesOf(list), std::string("cuda:NVIDIA GeForce RTX 4090,cuda:NVIDIA RTX A2000,") +
                                 kVulkanName + ",cpu");
    const std::shared_ptr<ParWorker>& vulkan = list[2];
    EXPECT_EQ(vulkan->partner, list[1]);
    EXPECT_EQ(list[0]->partner, nullptr);
    EXPECT_EQ(namesOf(gpuWorkers()),
              std::string("cuda:NVIDIA GeForce RTX 4090,cuda:NVIDIA RTX A2000,") + kVulkanName);

    Saxpy saxpy(*vulkan);
    ASSERT_TRUE(saxpy.layout);
    // Both run saxpy: the CUDA worker of the card takes it, the Vulkan one
    // stands aside; the other card's CUDA worker has no partner to yield to.
    EXPECT_TRUE(vulkan->takesBlock(saxpy.block, saxpy.text, &*saxpy.layout));
    EXPECT_FALSE(workerTakesBlock(*vulkan, saxpy.block, saxpy.text, &*saxpy.layout));
    EXPECT_TRUE(workerTakesBlock(*list[1], saxpy.block, saxpy.text, &*saxpy.layout));
    EXPECT_TRUE(workerTakesBlock(*list[0], saxpy.block, saxpy.text, &*saxpy.layout));
    EXPECT_EQ(fake.contextFaults(), 0u);
  });
}

TEST_F(GpuWorkerSetTest, VulkanTakesWhatItsPartnerRefuses) {
  expectInChildProcess([] {
    const testing::FakeCuda& fake = twoCards();
    registerGpuFactories();
    registerFakeVulkan();
    const ParWorkerList& list = ensureWorkers();
    ASSERT_EQ(list.size(), 4u);
    Saxpy saxpy(*list[2]);
    ASSERT_TRUE(saxpy.layout);
    fake.fail("cuModuleLoadDataEx", 1, 218);  // the card's PTX does not load
    EXPECT_FALSE(list[1]->takesBlock(saxpy.block, saxpy.text, &*saxpy.layout));
    EXPECT_TRUE(workerTakesBlock(*list[2], saxpy.block, saxpy.text, &*saxpy.layout));
  });
}

TEST_F(GpuWorkerSetTest, VulkanByNameLeavesTheCudaDriverUntouched) {
  expectInChildProcess([] {
    const testing::FakeCuda& fake = twoCards();
    registerGpuFactories();
    registerFakeVulkan();
    setenv("OT_PAR_GPU", "vulkan", 1);
    EXPECT_EQ(namesOf(ensureWorkers()), std::string(kVulkanName) + ",cpu");
    EXPECT_EQ(ensureWorkers()[0]->partner, nullptr);
    EXPECT_EQ(openGpu(), "");  // the Vulkan seam registered no device opener here
    EXPECT_EQ(fake.calls("cuInit"), 0u);
  });
}

TEST_F(GpuWorkerSetTest, ListedCudaWorkersRunOnTheFakeDriver) {
  expectInChildProcess([] {
    twoCards();
    registerGpuFactories();
    setenv("OT_PAR_WORKERS", "cuda,cpu,cuda", 1);
    EXPECT_TRUE(workersFromEnv());
    EXPECT_EQ(namesOf(ensureWorkers()),
              "cuda:NVIDIA GeForce RTX 4090,cuda:NVIDIA RTX A2000,"
              "cuda:NVIDIA GeForce RTX 4090,cuda:NVIDIA RTX A2000,cpu");
  });
}

TEST_F(GpuWorkerSetTest, WorkerSetRacingTheWarmUpOpensTheDriverOnce) {
  for (int round = 0; round < 4; ++round) {
    expectInChildProcess([] {
      const testing::FakeCuda& fake = twoCards();
      setenv("OT_PAR", "gpu", 1);
      setenv("OT_PAR_REPORT", "1", 1);
      // Both sides reach the driver's opening at the same moment.
      auto meet = std::make_shared<std::latch>(2);
      registerCudaFactories(
          [meet](ParWorkerList& list) {
            meet->arrive_and_wait();
            addCudaWorkers(list);
          },
          [meet] {
            meet->arrive_and_wait();
            return cudaDeviceName();
          });
      testing::CaptureStdout out;
      warmUpGpu();
      const ParWorkerList gpus = gpuWorkers();
      ASSERT_TRUE(out.waitFor(" in the background (", kReportMillis));
      EXPECT_EQ(namesOf(gpus), "cuda:NVIDIA GeForce RTX 4090,cuda:NVIDIA RTX A2000");
      EXPECT_EQ(fake.calls("cuInit"), 1u);
      EXPECT_EQ(fake.contextCount(), 3);  // the binding's, and one per worker
      const std::string text = out.finish();
      // Among the CUDA layer's own report lines.
      EXPECT_TRUE(std::regex_search(
          text, std::regex("(^|\n)par: opened cuda:NVIDIA GeForce RTX 4090 in the background "
                           "\\([0-9]+ us\\)\n")))
          << text;
    });
  }
}

// Starts the warm-up (in a child, with OT_PAR_REPORT set) and answers what
// the process wrote until the warm-up thread's report line, its last act.
// (The Vulkan driver keeps threads of its own, so the thread count cannot
// tell when the warm-up thread has ended.)
std::string warmUpOutput() {
  testing::CaptureStdout out;
  warmUpGpu();
  EXPECT_TRUE(out.waitFor(" in the background (", kReportMillis));
  return out.finish();
}

const std::regex kLavapipeOpened(
    "(^|\n)par: opened (vulkan:llvmpipe[^\n]*) in the background \\([0-9]+ us\\)\n");

TEST_F(GpuWorkerSetTest, WarmUpWithoutACudaDriverOpensTheVulkanDevice) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  expectInChildProcess([] {
    setCudaLibraryForTesting("/nonexistent/libcuda.so.1");
    registerGpuFactories();
    setenv("OT_PAR", "gpu", 1);
    setenv("OT_PAR_REPORT", "1", 1);
    const std::string text = warmUpOutput();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, kLavapipeOpened)) << text;
    // The device stays open for its next user.
    EXPECT_EQ(vulkanState().state.load(), kVulkanReady);
    EXPECT_EQ(vulkanDeviceName(), match[2].str());
  });
}

TEST_F(GpuWorkerSetTest, WarmUpForVulkanByNameLeavesCudaUntouched) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  expectInChildProcess([] {
    const testing::FakeCuda& fake = twoCards();
    registerGpuFactories();
    setenv("OT_PAR", "gpu", 1);
    setenv("OT_PAR_GPU", "vulkan", 1);
    setenv("OT_PAR_REPORT", "1", 1);
    const std::string text = warmUpOutput();
    EXPECT_TRUE(std::regex_search(text, kLavapipeOpened)) << text;
    EXPECT_EQ(fake.calls("cuInit"), 0u);
  });
}

// The lines the Vulkan device's one opening writes.
size_t deviceOpenings(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find("par: Vulkan device is "); at != std::string::npos;
       at = text.find("par: Vulkan device is ", at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(GpuWorkerSetTest, DetectionOnThisMachineGivesTheLavapipeWorkerAndTheCpu) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  expectInChildProcess([] {
    setCudaLibraryForTesting("/nonexistent/libcuda.so.1");  // as on a machine without CUDA
    registerGpuFactories();
    const ParWorkerList& list = ensureWorkers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(std::regex_match(list[0]->name(), std::regex("vulkan:llvmpipe.*")))
        << list[0]->name();
    EXPECT_NE(dynamic_cast<ParVulkanWorker*>(list[0].get()), nullptr);
    EXPECT_EQ(list[0]->partner, nullptr);
    EXPECT_EQ(list[1]->name(), "cpu");
    EXPECT_EQ(namesOf(gpuWorkers()), list[0]->name());
    // The detected worker is the real one, on the device it named.
    Saxpy saxpy(*list[0]);
    ASSERT_TRUE(saxpy.layout);
    EXPECT_TRUE(workerTakesBlock(*list[0], saxpy.block, saxpy.text, &*saxpy.layout));
  });
}

TEST_F(GpuWorkerSetTest, WorkerSetRacingTheWarmUpOpensTheVulkanDeviceOnce) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  for (int round = 0; round < 4; ++round) {
    expectInChildProcess([] {
      setCudaLibraryForTesting("/nonexistent/libcuda.so.1");
      registerGpuFactories();
      setenv("OT_PAR", "gpu", 1);
      setenv("OT_PAR_REPORT", "1", 1);
      // The worker set asks its new worker's name (which opens the device)
      // and the warm-up opens it, both at the same moment.
      auto meet = std::make_shared<std::latch>(2);
      registerVulkanFactories(
          [meet] {
            meet->arrive_and_wait();
            return makeVulkanWorker();
          },
          [meet] {
            meet->arrive_and_wait();
            return vulkanDeviceName();
          });
      testing::CaptureStdout out;
      warmUpGpu();
      const ParWorkerList gpus = gpuWorkers();
      ASSERT_TRUE(out.waitFor(" in the background (", kReportMillis));
      const std::string text = out.finish();
      ASSERT_EQ(gpus.size(), 1u);
      std::smatch match;
      ASSERT_TRUE(std::regex_search(text, match, kLavapipeOpened)) << text;
      EXPECT_EQ(gpus[0]->name(), match[2].str());
      EXPECT_EQ(deviceOpenings(text), 1u) << text;
      EXPECT_EQ(vulkanState().state.load(), kVulkanReady);
    });
  }
}

TEST_F(GpuWorkerSetTest, WarmUpWithACudaDeviceLeavesVulkanUnopened) {
  expectInChildProcess([] {
    twoCards();
    registerGpuFactories();
    setenv("OT_PAR", "gpu", 1);
    setenv("OT_PAR_REPORT", "1", 1);
    const std::string text = warmUpOutput();
    EXPECT_TRUE(std::regex_search(
        text, std::regex("(^|\n)par: opened cuda:NVIDIA GeForce RTX 4090 in the background")))
        << text;
    EXPECT_EQ(vulkanState().state.load(), kVulkanUntried);
  });
}

}  // namespace
}  // namespace ot
