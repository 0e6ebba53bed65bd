// Test helper: the fake CUDA driver of a worker test process, set up once
// before the binding (two devices: "Fake GPU Zero" with 20 multiprocessors
// and 6 GiB free, "Fake GPU One" whose count is 0, i.e. unknown, with 4 MiB
// free; every kernel the tests name registered), and a fixture with a worker on device 0 that
// checks, after each case, that the fake saw no out-of-bounds access and no call without the right
// context.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_worker.h"
#include "gpu/cuda/tests/fake_cuda_client.h"
#include "gpu/cuda/tests/test_blocks.h"

namespace ot::testing {

inline const FakeCuda& cudaTestDriver() {
  static const FakeCuda& fake = []() -> const FakeCuda& {
    const FakeCuda& f = useFakeCuda();
    f.setDeviceCount(2);
    f.setDevice(0, "Fake GPU Zero", 20, 2, uint64_t{8} << 30, uint64_t{6} << 30);
    f.setDevice(1, "Fake GPU One", 0, 1, uint64_t{4} << 30, uint64_t{4} << 20);
    registerExampleKernels(f);
    registerTestKernels(f);
    return f;
  }();
  return fake;
}

class CudaWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cudaTestDriver();
    ASSERT_TRUE(cudaInit());
  }
  void SetUp() override {
    unsetenv("OT_PAR_REPORT");
    unsetenv("OT_PAR_CUDA_DEVICES");
    fake.reset();
    worker = ParCudaWorker::open(0);
    ASSERT_NE(worker, nullptr);
  }
  void TearDown() override {
    fake.setDeferred(0);
    EXPECT_EQ(fake.violations(), 0u) << fake.firstViolation();
    EXPECT_EQ(fake.contextFaults(), 0u);
  }

  // The copies the fake saw since the reset, of one kind.
  std::vector<FakeCudaCopy> copies(int kind) const {
    std::vector<FakeCudaCopy> out;
    for (int i = 0; i < fake.copyCount(); ++i) {
      FakeCudaCopy c{};
      fake.copy(i, &c);
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }

  const FakeCuda& fake = cudaTestDriver();
  std::shared_ptr<ParCudaWorker> worker;
};

}  // namespace ot::testing
