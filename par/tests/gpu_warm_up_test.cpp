// The GPU warm-up on fake device openers: openGpu's order, the report line,
// the warm-up decision, and a thread that returns control before the
// device is open (each thread in a child process of its own).
#include "par/gpu_warm_up.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "par/worker_factories.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/in_child_process.h"
#include "runtime/testing/process_threads.h"

namespace ot {
namespace {

using testing::expectInChildProcess;
using testing::processThreadCount;
using testing::waitForThreadCount;

constexpr int64_t kThreadEndMillis = 30000;  // a bound only: the wait ends with the thread

// Which openers ran, in order.
struct OpenerLog {
  std::mutex lock;
  std::vector<std::string> opened;
  void add(const char* what) {
    std::lock_guard<std::mutex> hold(lock);
    opened.push_back(what);
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (const std::string& one : opened) all += (all.empty() ? "" : ",") + one;
    return all;
  }
};

void registerOpeners(OpenerLog& log, std::string cudaName, std::string vulkanName) {
  registerCudaFactories({}, [&log, cudaName] {
    log.add("cuda");
    return cudaName;
  });
  registerVulkanFactories({}, [&log, vulkanName] {
    log.add("vulkan");
    return vulkanName;
  });
}

class GpuWarmUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"OT_PAR_GPU", "OT_PAR_REPORT", "OT_PAR_WARMUP", "OT_PAR"}) {
      unsetenv(name);
    }
    // The decision may read the program's store: one that does not exist.
    setenv("OTK_SETTINGS_DIR", "/nonexistent/ot-gpu-warm-up", 1);
  }
  void TearDown() override {
    registerCudaFactories({}, {});
    registerVulkanFactories({}, {});
    unsetenv("OTK_SETTINGS_DIR");
  }
};

// --- openGpu's order

struct OrderRow {
  const char* name;
  const char* gpuChoice;  // OT_PAR_GPU, null: unset
  const char* cudaName;
  const char* vulkanName;
  const char* opened;  // the openers called, in order
  const char* answer;
};

const OrderRow kOrderRows[] = {
    {"cuda first", nullptr, "cuda:A", "vulkan:V", "cuda", "cuda:A"},
    {"vulkan when cuda has no device", nullptr, "", "vulkan:V", "cuda,vulkan", "vulkan:V"},
    {"neither", nullptr, "", "", "cuda,vulkan", ""},
    {"asking for cuda still falls back", "cuda", "", "vulkan:V", "cuda,vulkan", "vulkan:V"},
    {"vulkan by name leaves cuda untouched", "vulkan", "cuda:A", "vulkan:V", "vulkan", "vulkan:V"},
    {"vulkan by name without a device", "vulkan", "cuda:A", "", "vulkan", ""},
    {"the choice is exact", "Vulkan", "cuda:A", "vulkan:V", "cuda", "cuda:A"},
};

class OpenGpuOrder : public GpuWarmUpTest, public ::testing::WithParamInterface<OrderRow> {};

TEST_P(OpenGpuOrder, TriesTheInterfacesInOrder) {
  const OrderRow& row = GetParam();
  if (row.gpuChoice != nullptr) setenv("OT_PAR_GPU", row.gpuChoice, 1);
  OpenerLog log;
  registerOpeners(log, row.cudaName, row.vulkanName);
  EXPECT_EQ(openGpu(), row.answer);
  EXPECT_EQ(log.text(), row.opened);
}

INSTANTIATE_TEST_SUITE_P(Choices, OpenGpuOrder, ::testing::ValuesIn(kOrderRows),
                         testing::RowName());

TEST_F(GpuWarmUpTest, WithoutOpenersThereIsNoGpu) { EXPECT_EQ(openGpu(), ""); }

// --- The thread's report

TEST_F(GpuWarmUpTest, ReportsTheOpenedDeviceAndItsTime) {
  struct Case {
    const char* cudaName;
    const char* vulkanName;
    const char* shown;
  };
  for (const Case& c :
       {Case{"", "", "no GPU"}, Case{"", "vulkan:V:10de:2684", "vulkan:V:10de:2684"},
        Case{"cuda:NVIDIA A", "", "cuda:NVIDIA A"}}) {
    SCOPED_TRACE(c.shown);
    setenv("OT_PAR_REPORT", "1", 1);
    // The opening takes at least 3 ms; the report measures around it.
    registerCudaFactories({}, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return std::string(c.cudaName);
    });
    registerVulkanFactories({}, [&] { return std::string(c.vulkanName); });
    testing::CaptureStdout out;
    openGpuInBackground();
    const std::string text = out.finish();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        text, match, std::regex("par: opened (.*) in the background \\(([0-9]+) us\\)\n")))
        << text;
    EXPECT_EQ(match[1].str(), c.shown);
    EXPECT_GE(std::stoll(match[2].str()), 3000);
  }
}

TEST_F(GpuWarmUpTest, WithoutReportsOpensSilently) {
  OpenerLog log;
  registerOpeners(log, "", "");
  testing::CaptureStdout out;
  openGpuInBackground();
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(log.text(), "cuda,vulkan");
}

// --- warmUpGpu

struct DecisionRow {
  const char* name;
  const char* warmup;  // OT_PAR_WARMUP, null: unset
  const char* par;     // OT_PAR, null: unset
  bool starts;
};

const DecisionRow kDecisionRows[] = {
    {"warm-up 0 wins over gpu", "0", "gpu", false},
    {"cpu never", nullptr, "cpu", false},
    {"an empty store never", nullptr, nullptr, false},
    {"gpu", nullptr, "gpu", true},
    {"all", "1", "all", true},
};

class WarmUpDecision : public GpuWarmUpTest, public ::testing::WithParamInterface<DecisionRow> {};

// A CUDA device opening that lasts until the test lets it go. The warm-up
// thread shares it (the thread count that shows the thread ended is no
// ordering ThreadSanitizer sees, so nothing it touches lives on the stack).
struct HeldOpening {
  std::atomic<int> openings{0};
  std::promise<void> entered;  // set as the (one) opening begins
  std::future<void> enteredFuture = entered.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> gaveUp{false};  // the test did not let it go in time
};

std::shared_ptr<HeldOpening> registerHeldCudaOpening(std::string name) {
  auto held = std::make_shared<HeldOpening>();
  registerCudaFactories({}, [held, name] {
    if (++held->openings == 1) held->entered.set_value();
    if (held->released.wait_for(std::chrono::milliseconds(kThreadEndMillis)) !=
        std::future_status::ready) {
      held->gaveUp = true;
    }
    return name;
  });
  return held;
}

TEST_P(WarmUpDecision, StartsAThreadOnlyWhenAsked) {
  const DecisionRow& row = GetParam();
  expectInChildProcess([&] {
    if (row.warmup != nullptr) setenv("OT_PAR_WARMUP", row.warmup, 1);
    if (row.par != nullptr) setenv("OT_PAR", row.par, 1);
    std::shared_ptr<HeldOpening> held = registerHeldCudaOpening("cuda:A");
    testing::CaptureStdout out;  // its reader thread runs before the count
    const int before = processThreadCount();
    ASSERT_GT(before, 0);
    warmUpGpu();
    // The thread is started (or not) by the time warmUpGpu returns.
    EXPECT_EQ(processThreadCount(), before + (row.starts ? 1 : 0));
    held->release.set_value();
    ASSERT_TRUE(waitForThreadCount(before, kThreadEndMillis));
    EXPECT_EQ(held->openings, row.starts ? 1 : 0);
    EXPECT_EQ(out.finish(), "");  // OT_PAR_REPORT is unset
  });
}

INSTANTIATE_TEST_SUITE_P(Decisions, WarmUpDecision, ::testing::ValuesIn(kDecisionRows),
                         testing::RowName());

TEST_F(GpuWarmUpTest, ReturnsBeforeTheDeviceIsOpen) {
  expectInChildProcess([] {
    setenv("OT_PAR", "gpu", 1);
    setenv("OT_PAR_REPORT", "1", 1);
    // A warmUpGpu that waited for the device would wait here until the
    // opening gave up, and the opening would say so.
    std::shared_ptr<HeldOpening> held = registerHeldCudaOpening("cuda:Slow");
    testing::CaptureStdout out;  // its reader thread runs before the count
    const int before = processThreadCount();
    warmUpGpu();
    // Back while the opening is still held inside the thread.
    held->enteredFuture.wait();
    EXPECT_EQ(processThreadCount(), before + 1);
    warmUpGpu();  // one warm-up thread per process
    EXPECT_EQ(processThreadCount(), before + 1);
    EXPECT_FALSE(held->gaveUp);
    held->release.set_value();
    ASSERT_TRUE(waitForThreadCount(before, kThreadEndMillis));
    EXPECT_EQ(held->openings, 1);
    const std::string text = out.finish();
    EXPECT_TRUE(std::regex_match(
        text, std::regex("par: opened cuda:Slow in the background \\([0-9]+ us\\)\n")))
        << text;
  });
}

}  // namespace
}  // namespace ot
