// One block's whole road: the contract driver runs the landed example
// blocks on a ParRemoteWorker over TLS to a real otd subprocess on lavapipe,
// and the results that come back equal the CPU worker's byte for byte (the
// inputs are small integers, exact in floating point in any order). Also:
// a second run of the same block holds its slices on the daemon, a daemon
// that corrupts its results is caught by the sampled check, one that drops
// the connection hands its tiles back in order, one without device memory
// declines the block, and the results checked on the CPU are the sampled
// ones, every one, or none, as the verify mode says.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/testing/otd_process.h"
#include "par/cpu_run.h"
#include "par/cpu_worker.h"
#include "par/examples/saxpy.h"
#include "par/examples/sum.h"
#include "par/testing/worker_driver.h"
#include "remote/remote_worker.h"
#include "remote/testing/remote_worker_access.h"
#include "remote/tests/remote_fixture.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using testing::CaptureStdout;
using testing::linesStarting;
using testing::OtdProcess;

constexpr int64_t kItems = 1 << 16;
constexpr int64_t kTileItems = 1 << 13;  // 8 tiles

// Small integers, so every sum and product is exact in float.
std::vector<float> ramp(int64_t n, int modulo) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i % modulo);
  return v;
}

class OtdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(settings.path().empty());
    setenv("OTK_SETTINGS_DIR", settings.path().c_str(), 1);
    setenv("OT_PAR_REPORT", "1", 1);
    setenv("OT_PAR_WARMUP", "0", 1);
    unsetenv("OT_PAR_SECRET");
    ASSERT_FALSE(OtdProcess::lavapipeManifest().empty()) << "mesa-vulkan-drivers is missing";
  }

  // otd with the daemon hooks given, serving; false when it did not start.
  bool startOtd(std::vector<std::pair<std::string, std::string>> hooks = {}) {
    OtdProcess::Options options;
    options.environment = std::move(hooks);
    options.unset = {"OT_PAR_SECRET"};
    otd = std::make_unique<OtdProcess>(options);
    if (!otd->start()) {
      ADD_FAILURE() << otd->output();
      return false;
    }
    return true;
  }

  std::shared_ptr<ParRemoteWorker> worker(VerifyMode mode = VerifyMode::Sampled) {
    auto w = std::make_shared<ParRemoteWorker>("127.0.0.1", otd->port());
    EXPECT_FALSE(w->name().empty()) << otd->output();
    RemoteWorkerAccess::setVerifyMode(*w, mode);
    return w;
  }

  testing::TemporaryDirectory settings;
  std::unique_ptr<OtdProcess> otd;
};

// saxpy's y on the CPU alone, for the same inputs.
std::vector<float> saxpyOnTheCpu(float a, const std::vector<float>& x, std::vector<float> y) {
  examples::SaxpyBlock block(a, x.data(), y.data(), static_cast<int64_t>(x.size()));
  runOnCpu(block, 0, static_cast<int64_t>(x.size()));
  return y;
}

bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A saxpy block over kItems small integers, and its y as the CPU makes it.
struct SaxpyRun {
  std::vector<float> x = ramp(kItems, 13);
  std::vector<float> y = ramp(kItems, 7);
  std::vector<float> expected = saxpyOnTheCpu(2, x, y);
  examples::SaxpyBlock block{2, x.data(), y.data(), kItems};
  bool equalsTheCpus() const { return sameBytes(y, expected); }
};

TEST_F(OtdTest, SaxpyAndASumComeBackEqualToTheCpusAndASecondRunHoldsItsSlices) {
  ASSERT_TRUE(startOtd());
  auto remote = worker(VerifyMode::Off);  // equal by the comparison here, not the worker's own
  SaxpyRun saxpy;
  DriveStats run = driveBlock({remote}, saxpy.block, kItems, kTileItems);
  ASSERT_TRUE(run.started) << otd->output();
  EXPECT_TRUE(run.finished);
  EXPECT_TRUE(run.faults.empty());
  EXPECT_TRUE(saxpy.equalsTheCpus());

  examples::SumBlock sum(saxpy.x.data(), kItems);
  run = driveBlock({remote}, sum, kItems, kTileItems);
  ASSERT_TRUE(run.finished) << otd->output();
  double cpuSum = 0;
  for (float v : saxpy.x) cpuSum += v;
  EXPECT_EQ(sum.sum(), cpuSum);

  // The same block again over the same inputs: every slice x held, the
  // source named by its hash only.
  std::vector<float> y2 = ramp(kItems, 7);
  examples::SaxpyBlock again(2, saxpy.x.data(), y2.data(), kItems);
  CaptureStdout capture;
  run = driveBlock({remote}, again, kItems, kTileItems);
  const std::vector<std::string> lines = linesStarting(capture.finish());
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(sameBytes(y2, saxpy.expected));
  bool held = false;
  for (const std::string& line : lines) held = held || line.find("KB not sent") != std::string::npos;
  EXPECT_TRUE(held) << ::testing::PrintToString(lines);
}

TEST_F(OtdTest, ACorruptingDaemonIsCaughtOnceAndTheCpusResultUsed) {
  ASSERT_TRUE(startOtd({{"OTD_TEST_CORRUPT", "1"}}));
  auto remote = worker(VerifyMode::Sampled);
  SaxpyRun saxpy;
  CaptureStdout capture;
  DriveStats run = driveBlock({remote}, saxpy.block, kItems, kTileItems);
  const std::vector<std::string> lines = linesStarting(capture.finish());
  ASSERT_TRUE(run.started) << otd->output();
  int wrong = 0;
  for (const std::string& line : lines) wrong += line.find("returned a wrong result") != std::string::npos;
  EXPECT_EQ(wrong, 1) << ::testing::PrintToString(lines);
  EXPECT_TRUE(saxpy.equalsTheCpus());
  EXPECT_FALSE(remote->isUsable(monotonicMicros()));
}

TEST_F(OtdTest, ADaemonThatDropsTheLinkHandsItsTilesBackInOrder) {
  ASSERT_TRUE(startOtd({{"OT_PAR_DIE_AFTER", "2"}}));
  auto remote = worker(VerifyMode::Off);
  SaxpyRun saxpy;
  DriveStats run = driveBlock({remote}, saxpy.block, kItems, kTileItems);
  ASSERT_TRUE(run.started) << otd->output();
  EXPECT_TRUE(run.lost);
  EXPECT_TRUE(run.faults.empty());
  ASSERT_FALSE(run.unfinished.empty());
  for (size_t i = 1; i < run.unfinished.size(); ++i) {
    EXPECT_LT(run.unfinished[i - 1]->index, run.unfinished[i]->index) << "in order";
  }
  auto cpu = std::make_shared<ParCpuWorker>();
  DriveStats rest = driveTiles({cpu}, saxpy.block, kItems, kTileItems, run.unfinished);
  EXPECT_TRUE(rest.finished);
  EXPECT_TRUE(saxpy.equalsTheCpus());
}

// saxpy that notes, each time the worker clones it to check a result on the
// CPU, which result of the block that is (1 for the first).
class CheckedSaxpy : public examples::SaxpyBlock {
 public:
  CheckedSaxpy(SaxpyRun& run, ParRemoteWorker& worker, std::vector<int32_t>& checked)
      : SaxpyBlock(2, run.x.data(), run.y.data(), kItems), worker_(worker), checked_(checked) {}

  std::shared_ptr<ParChunk> clone() const override {
    checked_.push_back(RemoteWorkerAccess::tilesThisBlock(worker_));
    return SaxpyBlock(*this).clone();  // a clone of saxpy's own class
  }

 private:
  ParRemoteWorker& worker_;
  std::vector<int32_t>& checked_;
};

TEST_F(OtdTest, TheResultsCheckedOnTheCpuAreTheOnesTheVerifyModeNames) {
  ASSERT_TRUE(startOtd());
  constexpr int64_t kSmallTile = kItems / 64;  // 64 results
  std::vector<int32_t> everyOne;
  for (int32_t n = 1; n <= 64; ++n) everyOne.push_back(n);
  const struct {
    VerifyMode mode;
    std::vector<int32_t> checked;
  } cases[] = {
      {VerifyMode::Sampled, {1, 16, 32, 48, 64}},  // the 1st, then every 16th
      {VerifyMode::All, everyOne},
      {VerifyMode::Off, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto remote = worker(c.mode);
    SaxpyRun saxpy;
    std::vector<int32_t> checked;
    CheckedSaxpy block(saxpy, *remote, checked);
    DriveStats run = driveBlock({remote}, block, kItems, kSmallTile);
    ASSERT_TRUE(run.finished) << otd->output();
    EXPECT_EQ(run.tilesMade, 64);
    EXPECT_EQ(checked, c.checked);
    EXPECT_TRUE(saxpy.equalsTheCpus());
    EXPECT_TRUE(remote->isUsable(monotonicMicros()));
  }
}

TEST_F(OtdTest, ADaemonWithoutDeviceMemoryDeclinesTheBlock) {
  ASSERT_TRUE(startOtd({{"OTD_VRAM_FREE_MB", "0"}}));
  auto remote = worker();
  SaxpyRun saxpy;
  CaptureStdout capture;
  DriveStats run = driveBlock({remote}, saxpy.block, kItems, kTileItems);
  const std::vector<std::string> lines = linesStarting(capture.finish());
  EXPECT_FALSE(run.started);
  bool declined = false;
  for (const std::string& line : lines) {
    declined = declined || line.find("of device memory there") != std::string::npos;
  }
  EXPECT_TRUE(declined) << ::testing::PrintToString(lines);
  EXPECT_FALSE(remote->isLost());
}

}  // namespace
}  // namespace ot
