// The Vulkan device on this machine's driver (lavapipe in CI): opened once
// under concurrent first use with its name and report line, failures that
// are silent and final, and device loss, each in a fresh process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <thread>
#include <vector>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_child_checks.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_device_choice.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

using testing::ChildChecks;
using testing::CaptureStdout;

// The name the opened device should have, from its own properties.
std::string expectedName() {
  VulkanState& s = vulkanState();
  VkPhysicalDeviceProperties properties{};
  s.vk.vkGetPhysicalDeviceProperties(s.physicalDevice, &properties);
  return vulkanDisplayName(properties.deviceName, properties.vendorID, properties.deviceID);
}

std::string lossLine(const std::string& name, int result) {
  return "error: par: the GPU " + name + " was lost (Vulkan error " + std::to_string(result) +
         "); the rest of the work runs without it\n";
}

// A real submission of nothing, through the check.
bool submitNothing() {
  VulkanState& s = vulkanState();
  return checkVulkanSubmit(s.vk.vkQueueSubmit(s.queue, 0, nullptr, VK_NULL_HANDLE));
}

TEST(VulkanDevice, OpensOnceUnderConcurrentFirstUseWithItsNameAndReport) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD({
    ChildChecks checks;
    setenv("OT_PAR_REPORT", "1", 1);
    CaptureStdout output;
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        names[i] = vulkanDeviceName();
      });
    }
    for (std::thread& t : threads) t.join();
    std::string text = output.finish();
    std::string name = vulkanDeviceName();
    checks.check(!name.empty(), "a device opened");
    for (const std::string& n : names) checks.equal(n, name, "every thread's name");
    checks.equal(name, expectedName(), "the name from the device's properties");
    checks.check(std::regex_match(name, std::regex("vulkan:.+:[0-9a-f]+:[0-9a-f]+")),
                 "the name's form: " + name);
    const VulkanState& s = vulkanState();
    std::string report =
        s.hostImport ? "par: Vulkan device is " + name +
                           ", sharing simd: blocks in place (imports at " +
                           std::to_string(s.importAlignment) + "-byte alignment)\n"
                     : "par: Vulkan device is " + name + "\n";
    checks.equal(text, report, "the one report line, got [" + text + "]");
    checks.exit();
  });
}

TEST(VulkanDevice, DeviceFactsOfThisDriver) {
  OT_REQUIRE_VULKAN_DEVICE();
  const VulkanState& s = vulkanState();
  // Lavapipe (and every device this system meets) offers both; in-place
  // blocks and robust kernels depend on them.
  EXPECT_TRUE(s.hostImport);
  EXPECT_TRUE(s.robustBufferAccess);
  EXPECT_FALSE(s.discrete);
  EXPECT_EQ(s.importAlignment & (s.importAlignment - 1), 0u);
  EXPECT_GT(s.maxStorageBindings, 0u);
  EXPECT_GT(s.maxStorageBufferRange, 0u);
  auto range = static_cast<int64_t>(s.maxStorageBufferRange);
  EXPECT_TRUE(vulkanStorageRangeFits(range));
  EXPECT_TRUE(vulkanStorageRangeFits(0));
  EXPECT_FALSE(vulkanStorageRangeFits(range + 1));
  EXPECT_FALSE(vulkanStorageRangeFits(-1));
  EXPECT_NE(s.commandPool, VK_NULL_HANDLE);
  EXPECT_GE(findMemoryType(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT), 0);
}

TEST(VulkanDevice, ForcedDiscreteTakesTheStagingPathWithoutImport) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD({
    ChildChecks checks;
    setVulkanDiscreteForTesting(true);
    checks.check(vulkanInit(), "the device opened");
    checks.check(vulkanState().discrete, "discrete");
    checks.check(!vulkanState().hostImport, "no host import on the staging path");
    checks.equal(vulkanState().importAlignment, kDefaultImportAlignment, "alignment");
    checks.exit();
  });
}

// --- Failures: silent, final, and never tried again.

enum class Breakage { kNoLoader, kLoaderLackingEntry, kNoDriver, kIgnoredPick };

struct FailureCase {
  const char* name;
  Breakage breakage;
  const char* lacking = "";  // the entry point the stand-in loader lacks
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class VulkanOpeningTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(VulkanOpeningTest, AnswersOnceAndSilently) {
  const Breakage breakage = GetParam().breakage;
  const std::string fakeLoader =
      std::string(OT_TEST_FAKE_LOADER_DIR) + "/libot_fake_vulkan_loader_" + GetParam().lacking + ".so";
  if (breakage == Breakage::kIgnoredPick) OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD({
    ChildChecks checks;
    setenv("OT_PAR_REPORT", "1", 1);
    std::string icd = getenv("VK_ICD_FILENAMES") ? getenv("VK_ICD_FILENAMES") : "";
    if (breakage == Breakage::kNoLoader) setVulkanLibraryForTesting("/nonexistent/libvulkan.so.1");
    if (breakage == Breakage::kLoaderLackingEntry) setVulkanLibraryForTesting(fakeLoader);
    if (breakage == Breakage::kNoDriver) setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
    if (breakage == Breakage::kIgnoredPick) setenv("OT_PAR_VULKAN_DEVICE", "16", 1);
    CaptureStdout output;
    bool opened = vulkanInit();
    std::string first = vulkanDeviceName();
    // Mend what broke: the failed opening is still not tried again.
    setVulkanLibraryForTesting(kVulkanLibraryName);
    setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
    bool again = vulkanInit();
    std::string second = vulkanDeviceName();
    std::string text = output.finish();
    if (breakage == Breakage::kIgnoredPick) {
      checks.check(opened && again && !first.empty() && first == second, "opened the default");
    } else {
      checks.check(!opened && !again, "the opening failed for good");
      checks.check(first.empty() && second.empty(), "no name");
      checks.equal(text, std::string(), "output [" + text + "]");
      checks.equal(vulkanState().state.load(), int32_t{kVulkanFailed}, "state");
    }
    checks.exit();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VulkanOpeningTest,
    ::testing::Values(FailureCase{"no_loader", Breakage::kNoLoader},
                      FailureCase{"loader_lacking_vkCreateCommandPool",
                                  Breakage::kLoaderLackingEntry, "vkCreateCommandPool"},
                      FailureCase{"loader_lacking_vkResetFences", Breakage::kLoaderLackingEntry,
                                  "vkResetFences"},
                      FailureCase{"loader_lacking_vkCmdPipelineBarrier",
                                  Breakage::kLoaderLackingEntry, "vkCmdPipelineBarrier"},
                      FailureCase{"no_driver", Breakage::kNoDriver},
                      FailureCase{"device_index_past_the_count_is_ignored",
                                  Breakage::kIgnoredPick}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Loss: reported once, then every check refuses.

TEST(VulkanLoss, InjectedLossMarksTheNamedSubmissionAndReportsOnce) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD({
    ChildChecks checks;
    setenv("OT_PAR_VULKAN_LOSE", "2", 1);
    checks.check(vulkanInit(), "the device opened");
    CaptureStdout output;
    checks.check(submitNothing(), "the first submission");
    checks.check(!vulkanState().lost.load(), "not lost after one");
    checks.equal(checkVulkanResult(VK_SUCCESS), int32_t{VK_SUCCESS}, "a result before the loss");
    checks.check(submitNothing(), "the second submission still goes through");
    checks.check(vulkanState().lost.load(), "lost after two");
    checks.equal(checkVulkanResult(VK_SUCCESS), int32_t{VK_ERROR_DEVICE_LOST}, "success after it");
    checks.equal(checkVulkanResult(VK_TIMEOUT), int32_t{VK_ERROR_DEVICE_LOST}, "timeout after it");
    checks.check(submitNothing(), "a later submission");
    std::string text = output.finish();
    checks.equal(text, lossLine(vulkanDeviceName(), -4), "the one loss line [" + text + "]");
    checks.exit();
  });
}

TEST(VulkanLoss, NonNumericCountNeverInjects) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD({
    ChildChecks checks;
    setenv("OT_PAR_VULKAN_LOSE", "abc", 1);
    checks.check(vulkanInit(), "the device opened");
    for (int i = 0; i < 5; ++i) checks.check(submitNothing(), "a submission");
    checks.check(!vulkanState().lost.load(), "never lost");
    checks.equal(vulkanState().submitCount.load(), int64_t{5}, "every submission counted");
    checks.exit();
  });
}

TEST(VulkanLoss, FailedSubmissionIsALossReportedOnceWithItsResult) {
  OT_EXPECT_IN_CHILD({
    ChildChecks checks;
    // Before any device is open the loss line names none.
    CaptureStdout output;
    checks.check(!checkVulkanSubmit(VK_ERROR_OUT_OF_DEVICE_MEMORY), "a failed submission");
    checks.check(!checkVulkanSubmit(VK_ERROR_OUT_OF_DEVICE_MEMORY), "and another");
    checks.equal(checkVulkanResult(VK_SUCCESS), int32_t{VK_ERROR_DEVICE_LOST}, "later results");
    std::string text = output.finish();
    checks.equal(text, lossLine("(Vulkan)", -2), "one line [" + text + "]");
    checks.equal(vulkanState().submitCount.load(), int64_t{0}, "failures are not counted");
    checks.exit();
  });
}

TEST(VulkanLoss, NegativeResultIsALossAndPositiveResultsPassThrough) {
  OT_SKIP_WITHOUT_VULKAN_DEVICE();
  OT_EXPECT_IN_CHILD({
    ChildChecks checks;
    checks.check(vulkanInit(), "the device opened");
    CaptureStdout output;
    checks.equal(checkVulkanResult(VK_TIMEOUT), int32_t{VK_TIMEOUT}, "a time-out passes");
    checks.equal(checkVulkanResult(VK_NOT_READY), int32_t{VK_NOT_READY}, "not ready passes");
    checks.check(!vulkanState().lost.load(), "not lost by them");
    checks.equal(checkVulkanResult(VK_ERROR_INITIALIZATION_FAILED),
                 int32_t{VK_ERROR_INITIALIZATION_FAILED}, "the failing result itself");
    checks.equal(checkVulkanResult(VK_SUCCESS), int32_t{VK_ERROR_DEVICE_LOST}, "then lost");
    std::string text = output.finish();
    checks.equal(text, lossLine(vulkanDeviceName(), -3), "one line [" + text + "]");
    checks.exit();
  });
}

}  // namespace
}  // namespace ot
