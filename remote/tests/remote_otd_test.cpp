// One block's whole road: the contract driver runs the landed example
// blocks on a ParRemoteWorker over TLS to a real otd subprocess on lavapipe,
// and the results that come back equal the CPU worker's byte for byte (the
// inputs are small integers, exact in floating point in any order). Also:
// a second run of the same block holds its slices on the daemon, a daemon
// that corrupts its results is caught by the sampled check, one that drops
// the connection hands its tiles back in order, one without device memory
// declines the block, and the results checked on the CPU are the sampled
// ones, every one, or none, as the verify mode says, and a block that
// writes an array whole stays with the program. Then the daemon's
// faults mid-block, one row each (killed, stopped, its port silent, restarted
// with a new certificate, records not the tile's, a block that cannot be
// checked): the block ends equal to the CPU's through the tiles handed back,
// a named line says why, and the time to recover and the waiting driver's
// CPU time are printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/testing/otd_process.h"
#include "par/cpu_run.h"
#include "par/cpu_worker.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/examples/sum.h"
#include "par/testing/clones_run_out.h"
#include "par/testing/worker_driver.h"
#include "remote/remote_worker.h"
#include "remote/testing/remote_worker_access.h"
#include "remote/tests/remote_fixture.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/private_network.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using testing::CaptureStdout;
using testing::linesStarting;
using testing::ClonesRunOut;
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
    // The offer and the preparation clone it too, before any result (at 0),
    // to see that it makes one.
    const int32_t result = RemoteWorkerAccess::tilesThisBlock(worker_);
    if (result > 0) checked_.push_back(result);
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

// saxpy whose GPU versions leave y's footprint out, as a kernel that
// writes anywhere in y would: y is written whole, and no tile's result
// would bring it back.
class SaxpyWritingYWhole : public examples::SaxpyBlock {
 public:
  using SaxpyBlock::SaxpyBlock;
  SourceView sourceText() const override {
    static const SourceView text =
        examples::withTokenBlanked(SaxpyBlock::sourceText(), " fp=1:1:0:1");
    return text;
  }
};

TEST_F(OtdTest, ABlockWritingAnArrayWholeStaysWithThePrograms) {
  ASSERT_TRUE(startOtd());
  for (int64_t tiles : {4, 64}) {
    SCOPED_TRACE(tiles);
    auto remote = worker(VerifyMode::Sampled);
    SaxpyRun saxpy;
    SaxpyWritingYWhole block(2, saxpy.x.data(), saxpy.y.data(), kItems);
    CaptureStdout capture;
    DriveStats run = driveBlock({remote}, block, kItems, kItems / tiles);
    const std::vector<std::string> lines = linesStarting(capture.finish());
    EXPECT_FALSE(run.offered) << otd->output();
    runOnCpu(block, 0, kItems);  // where the program runs a block no worker takes
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "par: remote 127.0.0.1 cannot take saxpy: it writes an array whole, which "
                        "no result brings back"),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(saxpy.equalsTheCpus());
    EXPECT_FALSE(remote->isLost());
  }
  EXPECT_EQ(otd->output().find("saxpy taken"), std::string::npos) << "it never offered it";
}

// saxpy whose GPU versions give y another footprint (the kernel still
// writes y[i] only), or name y as the named buffer "ys" in place of array 1.
class SaxpyWithText : public examples::SaxpyBlock {
 public:
  SaxpyWithText(SaxpyRun& run, SourceView text)
      : SaxpyBlock(2, run.x.data(), run.y.data(), kItems), text_(text), y_(run.y.data()) {}
  SourceView sourceText() const override { return text_; }
  // A clone checks a result on the CPU, where saxpy's own body runs.
  std::shared_ptr<ParChunk> clone() const override { return SaxpyBlock(*this).clone(); }
  uint64_t globalAddress(std::string_view name) const override {
    return name == "ys" ? reinterpret_cast<uint64_t>(y_) : 0;
  }
  int64_t globalBytes(std::string_view name) const override {
    return name == "ys" ? kItems * int64_t{sizeof(float)} : -1;
  }

 private:
  SourceView text_;
  float* y_;
};

SourceView saxpyWithYFootprint(std::string_view footprint) {
  std::string tokens(examples::SaxpyBlock::kHeaderTokens);
  tokens.replace(tokens.find("fp=1:1:0:1"), 10, "fp=1:" + std::string(footprint));
  return examples::SaxpyBlock::sourceTextWith(tokens);
}

// A written halo: y's footprint reaches the neighbouring items, so each
// tile's slice of y overlaps the next one's. That tile waits for the one in
// flight (sent earlier, its TILE would carry y's shared element from before
// the neighbour's result, and its DONE bring that back over it): one tile
// in flight, as on the local rings, while plain saxpy keeps the daemon's
// depth. The result is the CPU's in every verify mode, and no daemon is
// blamed when every result is checked.
TEST_F(OtdTest, AWrittenHaloWaitsForTheTileItOverlapsAndEndsEqualToTheCpus) {
  ASSERT_TRUE(startOtd());
  constexpr int64_t kHaloTile = kItems / 64;
  const struct {
    const char* footprint;
    int64_t items;  // a footprint may not reach past y's end
    int64_t inFlight;
  } shapes[] = {{"1:-1:2", kItems - 1, 1}, {"1:-1:1", kItems, 1}, {"1:0:1", kItems, 3}};
  for (const auto& shape : shapes) {
    const SourceView text = saxpyWithYFootprint(shape.footprint);
    for (VerifyMode mode : {VerifyMode::Off, VerifyMode::Sampled, VerifyMode::All}) {
      SCOPED_TRACE(std::string(shape.footprint) + " verify " + std::to_string(static_cast<int>(mode)));
      auto remote = worker(mode);
      SaxpyRun saxpy;
      std::vector<float> expected = saxpy.y;
      examples::SaxpyBlock onTheCpu(2, saxpy.x.data(), expected.data(), kItems);
      runOnCpu(onTheCpu, 0, shape.items);
      SaxpyWithText block(saxpy, text);
      CaptureStdout capture;
      DriveStats run = driveBlock({remote}, block, shape.items, kHaloTile);
      const std::vector<std::string> lines = linesStarting(capture.finish());
      ASSERT_TRUE(run.finished) << ::testing::PrintToString(lines) << otd->output();
      EXPECT_TRUE(run.faults.empty());
      EXPECT_EQ(run.mostInFlight, shape.inFlight);
      EXPECT_TRUE(sameBytes(saxpy.y, expected));
      for (const std::string& line : lines) {
        EXPECT_EQ(line.find("returned a wrong result"), std::string::npos) << line;
      }
      EXPECT_TRUE(remote->isUsable(monotonicMicros()));
    }
  }
}

// The corrupting daemon flips a bit of named buffers' slices and of
// reduction partials too: a block that writes only a named buffer, and one
// that only reduces, are caught at their first checked result (the first),
// sampled or all, and end equal to the CPU's.
TEST_F(OtdTest, ACorruptedNamedBufferOrPartialIsCaughtAtTheFirstCheckedResult) {
  ASSERT_TRUE(startOtd({{"OTD_TEST_CORRUPT", "1"}}));
  const SourceView namedY = examples::SaxpyBlock::sourceTextWith(
      " size=48 buf=24:0:4 glob=ys:4 fp=0:1:0:1 gfp=ys:1:0:1 ops=2");
  for (VerifyMode mode : {VerifyMode::Sampled, VerifyMode::All}) {
    for (const bool buffer : {true, false}) {
      SCOPED_TRACE(std::string(buffer ? "named buffer" : "reduction") + " verify " +
                   std::to_string(static_cast<int>(mode)));
      auto remote = worker(mode);
      SaxpyRun saxpy;
      SaxpyWithText named(saxpy, namedY);
      examples::SumBlock sum(saxpy.x.data(), kItems);
      ParChunk& block = buffer ? static_cast<ParChunk&>(named) : sum;
      CaptureStdout capture;
      DriveStats run = driveBlock({remote}, block, kItems, kTileItems);
      const std::vector<std::string> lines = linesStarting(capture.finish());
      ASSERT_TRUE(run.finished) << ::testing::PrintToString(lines) << otd->output();
      std::vector<std::string> wrong;
      for (const std::string& line : lines) {
        if (line.find("returned a wrong result") != std::string::npos) wrong.push_back(line);
      }
      EXPECT_EQ(wrong.size(), 1u) << ::testing::PrintToString(lines);
      if (!wrong.empty()) {
        EXPECT_NE(wrong[0].find("(items 0.." + std::to_string(kTileItems) + ")"), std::string::npos)
            << wrong[0];
      }
      if (buffer) {
        EXPECT_TRUE(saxpy.equalsTheCpus());
      } else {
        double cpuSum = 0;
        for (float v : saxpy.x) cpuSum += v;
        EXPECT_EQ(sum.sum(), cpuSum);
      }
      EXPECT_FALSE(remote->isUsable(monotonicMicros()));
    }
  }
}

// --- The daemon's faults mid-block, one row each.

// The worker's waits for these rows: a short stall limit, so that a silent
// daemon is given up on quickly.
constexpr RemoteTiming kFaultTiming{.stallMs = 2000};
constexpr int64_t kFaultTileItems = kItems / 64;  // 64 tiles

int64_t threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// saxpy that runs `fault` when the worker clones it to check its 16th result
// (sampled verification), so the fault comes mid-block, and notes when.
class FaultAtResult : public examples::SaxpyBlock {
 public:
  FaultAtResult(SaxpyRun& run, ParRemoteWorker& worker, std::function<void()> fault)
      : SaxpyBlock(2, run.x.data(), run.y.data(), kItems), worker_(worker), fault_(std::move(fault)) {}

  std::shared_ptr<ParChunk> clone() const override {
    if (!faulted_ && RemoteWorkerAccess::tilesThisBlock(worker_) == 16) {
      faulted_ = true;
      fault_();
      faultMicros_ = monotonicMicros();
      faultCpuMicros_ = threadCpuMicros();
    }
    return SaxpyBlock(*this).clone();
  }

  bool faulted() const { return faulted_; }
  int64_t faultMicros() const { return faultMicros_; }
  int64_t faultCpuMicros() const { return faultCpuMicros_; }

 private:
  ParRemoteWorker& worker_;
  std::function<void()> fault_;
  mutable bool faulted_ = false;
  mutable int64_t faultMicros_ = 0;
  mutable int64_t faultCpuMicros_ = 0;
};

// A row's outcome: the remote worker's run, the report lines it wrote, and
// from the fault to the driver's return, the time and the CPU time taken.
struct FaultRun {
  DriveStats run;
  std::vector<std::string> lines;
  int64_t recoverMs = 0;
  int64_t cpuMs = 0;
};

class OtdFaultTest : public OtdTest {
 protected:
  // The block through the driver on a worker with kFaultTiming, the fault
  // at its 16th result; then what the worker handed back on the CPU.
  FaultRun runWithFault(SaxpyRun& saxpy, std::function<void()> fault) {
    auto remote = std::make_shared<ParRemoteWorker>("127.0.0.1", otd->port(), kFaultTiming);
    EXPECT_FALSE(remote->name().empty()) << otd->output();
    RemoteWorkerAccess::setVerifyMode(*remote, VerifyMode::Sampled);
    FaultAtResult block(saxpy, *remote, std::move(fault));
    FaultRun out;
    CaptureStdout capture;
    out.run = driveBlock({remote}, block, kItems, kFaultTileItems);
    const int64_t endMicros = monotonicMicros();
    const int64_t endCpu = threadCpuMicros();
    out.lines = linesStarting(capture.finish());
    EXPECT_TRUE(block.faulted());
    if (block.faulted()) {
      out.recoverMs = (endMicros - block.faultMicros()) / 1000;
      out.cpuMs = (endCpu - block.faultCpuMicros()) / 1000;
    }
    finishOnTheCpu(block, out.run);
    return out;
  }

  // The tiles a lost worker handed back, and those never issued, on the CPU.
  static void finishOnTheCpu(ParChunk& block, const DriveStats& run) {
    if (run.unfinished.empty()) return;
    auto cpu = std::make_shared<ParCpuWorker>();
    EXPECT_TRUE(driveTiles({cpu}, block, kItems, kFaultTileItems, run.unfinished).finished);
  }

  // The row as the table prints it.
  static void printRow(const char* fault, const SaxpyRun& saxpy, const FaultRun& f,
                       const std::string& line) {
    std::printf("fault row | %-44s | results %s | %-58s | recovered in %5lld ms | %4lld ms CPU\n",
                fault, saxpy.equalsTheCpus() ? "equal to the CPU's" : "WRONG", line.c_str(),
                static_cast<long long>(f.recoverMs), static_cast<long long>(f.cpuMs));
  }

  // The one line about the loss, which must be the worker's failure.
  static std::string lossLine(const FaultRun& f) {
    for (const std::string& line : f.lines) {
      if (line.rfind("par: remote 127.0.0.1: ", 0) == 0 && line.find("us round trip") == std::string::npos &&
          line.find("certificate") == std::string::npos) {
        return line;
      }
    }
    return "";
  }

  // What every row holds: the worker was lost mid-block with tiles handed
  // back, the line says why, and the block ends equal to the CPU's.
  void expectRecovered(const char* fault, const SaxpyRun& saxpy, const FaultRun& f,
                       std::string_view lineStart, int64_t atMostMs) {
    const std::string line = lossLine(f);
    printRow(fault, saxpy, f, line);
    EXPECT_TRUE(f.run.started);
    EXPECT_TRUE(f.run.lost);
    EXPECT_FALSE(f.run.unfinished.empty());
    EXPECT_TRUE(f.run.faults.empty()) << ::testing::PrintToString(f.run.faults);
    EXPECT_EQ(line.rfind(lineStart, 0), 0u) << ::testing::PrintToString(f.lines);
    EXPECT_TRUE(saxpy.equalsTheCpus());
    EXPECT_LE(f.recoverMs, atMostMs);
  }
};

TEST_F(OtdFaultTest, KilledMidBlock) {
  ASSERT_TRUE(startOtd());
  SaxpyRun saxpy;
  const pid_t pid = otd->pid();
  FaultRun f = runWithFault(saxpy, [pid] { kill(pid, SIGKILL); });
  expectRecovered("otd SIGKILLed", saxpy, f, "par: remote 127.0.0.1: lost the",
                  kFaultTiming.stallMs);
}

// The process's state letter from /proc (T stopped, Z ended but not
// reaped, ...), or '?' when it cannot be read.
char processState(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return '?';
  char text[512] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  const char* nameEnd = std::strrchr(text, ')');  // the name may hold spaces and parentheses
  return nameEnd != nullptr && nameEnd + 2 < text + got ? nameEnd[2] : '?';
}

TEST_F(OtdFaultTest, StoppedPastTheStallLimit) {
  ASSERT_TRUE(startOtd());
  SaxpyRun saxpy;
  const pid_t pid = otd->pid();
  FaultRun f = runWithFault(saxpy, [pid] { kill(pid, SIGSTOP); });
  // A daemon that died while stopped (killed from outside) closes its links,
  // which the worker rightly reports as a lost link: that is no stall.
  EXPECT_EQ(processState(pid), 'T') << "the daemon did not stay stopped: " << otd->output();
  kill(pid, SIGCONT);
  expectRecovered("otd SIGSTOPped", saxpy, f,
                  "par: remote 127.0.0.1: the daemon sent no result in time",
                  kFaultTiming.stallMs + 5000);
  EXPECT_GE(f.recoverMs, kFaultTiming.stallMs * 9 / 10);
  EXPECT_LT(f.cpuMs, 300) << "the wait spun";
}

TEST_F(OtdFaultTest, ItsPortSilentlyDroppedInAPrivateNetwork) {
  OT_ENTER_PRIVATE_NETWORK();
  ASSERT_TRUE(startOtd());
  SaxpyRun saxpy;
  FaultRun f = runWithFault(saxpy, [] { EXPECT_TRUE(testing::setPrivateLoopbackUp(false)); });
  EXPECT_TRUE(testing::setPrivateLoopbackUp(true));
  expectRecovered("the daemon's port dropped (private network)", saxpy, f,
                  "par: remote 127.0.0.1: the daemon sent no result in time",
                  kFaultTiming.stallMs + 5000);
  EXPECT_LT(f.cpuMs, 300) << "the wait spun";
}

TEST_F(OtdFaultTest, RestartedWithANewCertificate) {
  ASSERT_TRUE(startOtd());
  const uint16_t port = otd->port();
  SaxpyRun saxpy;
  const pid_t pid = otd->pid();
  auto remote = std::make_shared<ParRemoteWorker>("127.0.0.1", port, kFaultTiming);
  ASSERT_FALSE(remote->name().empty()) << otd->output();
  RemoteWorkerAccess::setVerifyMode(*remote, VerifyMode::Sampled);
  // Killed at the 16th result, then up again on the same port under a new
  // home, so with a certificate of its own; a program's new worker for it
  // meets that certificate mid-run.
  std::shared_ptr<ParRemoteWorker> again;
  FaultAtResult block(saxpy, *remote, [&] {
    kill(pid, SIGKILL);
    otd.reset();
    OtdProcess::Options options;
    options.arguments = std::vector<std::string>{"-no-mdns", "-port", std::to_string(port)};
    options.unset = {"OT_PAR_SECRET"};
    otd = std::make_unique<OtdProcess>(options);
    EXPECT_TRUE(otd->start()) << otd->output();
  });
  FaultRun f;
  CaptureStdout capture;
  f.run = driveBlock({remote}, block, kItems, kFaultTileItems);
  again = std::make_shared<ParRemoteWorker>("127.0.0.1", port, kFaultTiming);
  DriveStats rest = driveTiles({again, std::make_shared<ParCpuWorker>()}, block, kItems,
                               kFaultTileItems, f.run.unfinished);
  f.recoverMs = (monotonicMicros() - block.faultMicros()) / 1000;
  f.cpuMs = (threadCpuMicros() - block.faultCpuMicros()) / 1000;
  f.lines = linesStarting(capture.finish());
  EXPECT_TRUE(rest.finished);
  EXPECT_NE(rest.worker, again) << "the new certificate is not trusted";
  EXPECT_TRUE(again->name().empty());
  bool changed = false;
  for (const std::string& line : f.lines) {
    changed = changed || line.find("certificate changed") != std::string::npos;
  }
  EXPECT_TRUE(changed) << ::testing::PrintToString(f.lines);
  // The restart is in the time: the daemon's start-up, not the worker's.
  expectRecovered("otd restarted with a new certificate", saxpy, f,
                  "par: remote 127.0.0.1: lost the", 60000);
}

// A daemon whose records are not the tile's range: the first result checked
// at all (each one is checked before it is written) fails the worker.
TEST_F(OtdFaultTest, RecordsEmptyShiftedOrShort) {
  for (const char* shape : {"empty", "shifted", "short"}) {
    SCOPED_TRACE(shape);
    ASSERT_TRUE(startOtd({{"OTD_TEST_RECORDS", shape}}));
    auto remote = std::make_shared<ParRemoteWorker>("127.0.0.1", otd->port(), kFaultTiming);
    ASSERT_FALSE(remote->name().empty()) << otd->output();
    SaxpyRun saxpy;
    FaultRun f;
    const int64_t start = monotonicMicros();
    const int64_t startCpu = threadCpuMicros();
    CaptureStdout capture;
    f.run = driveBlock({remote}, saxpy.block, kItems, kFaultTileItems);
    f.recoverMs = (monotonicMicros() - start) / 1000;
    f.cpuMs = (threadCpuMicros() - startCpu) / 1000;
    f.lines = linesStarting(capture.finish());
    finishOnTheCpu(saxpy.block, f.run);
    const std::string row = std::string("records ") + shape;
    expectRecovered(row.c_str(), saxpy, f,
                    "par: remote 127.0.0.1: a bad result from the daemon: a result record is not "
                    "its tile's range",
                    kFaultTiming.stallMs);
  }
}

// A block that makes no clone, every result to be checked, a daemon that
// corrupts them: it never goes there.
TEST_F(OtdFaultTest, ABlockWithoutACloneWithVerificationOn) {
  class Uncloneable : public examples::SaxpyBlock {
   public:
    using SaxpyBlock::SaxpyBlock;
    std::shared_ptr<ParChunk> clone() const override { return nullptr; }
  };
  ASSERT_TRUE(startOtd({{"OTD_TEST_CORRUPT", "1"}}));
  auto remote = worker(VerifyMode::All);
  SaxpyRun saxpy;
  Uncloneable block(2, saxpy.x.data(), saxpy.y.data(), kItems);
  CaptureStdout capture;
  FaultRun f;
  f.run = driveBlock({remote}, block, kItems, kFaultTileItems);
  f.lines = linesStarting(capture.finish());
  EXPECT_FALSE(f.run.offered);
  runOnCpu(block, 0, kItems);  // where the program runs a block no worker takes
  const std::string line = "par: remote 127.0.0.1 cannot take saxpy: its results are checked on "
                           "the CPU, which needs a clone of the block, which it does not make";
  printRow("a block without clone, verification on", saxpy, f, line);
  EXPECT_TRUE(saxpy.equalsTheCpus());
  EXPECT_NE(std::find(f.lines.begin(), f.lines.end(), line), f.lines.end())
      << ::testing::PrintToString(f.lines);
  EXPECT_FALSE(remote->isLost());
}

bool hasLineWith(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A corrupting daemon, results checked, and a block whose clones run out
// after the offer: the offer (1), the start (2) and the preparation (3) each
// clone it once; then a checked result takes one for the CPU's run, and a
// result with reductions one to merge them into. No tile is taken unchecked
// and none loses its reductions: one that cannot be had goes back to the
// program with a line, and the block ends equal to the CPU's.
TEST_F(OtdFaultTest, ABlockWhoseClonesRunOutWithVerificationOn) {
  constexpr int64_t kTiles = 16;
  constexpr int64_t kTile = kItems / kTiles;
  constexpr std::string_view kNoOffer = "which it does not make";
  constexpr std::string_view kNoCheck =
      "handed back, its result is checked on the CPU, which needs a clone of the block, which it "
      "did not make; it goes elsewhere";
  constexpr std::string_view kNoMerge =
      "handed back, its reductions are merged into a clone of the block, which it did not make; "
      "it goes elsewhere";
  const struct {
    bool sum;  // else saxpy
    VerifyMode mode;
    int32_t clones;
    bool started;
    size_t finished;  // tiles the daemon finished; the others come back
    std::string_view line;
  } cases[] = {
      {false, VerifyMode::All, 0, false, 0, kNoOffer},
      {false, VerifyMode::All, 1, false, 0, kNoOffer},
      {false, VerifyMode::All, 3, true, 0, kNoCheck},
      // The first result is caught, the second recomputed, the rest come back.
      {false, VerifyMode::All, 5, true, 2, kNoCheck},
      // Sampled: the first result cannot be checked, so none after it is
      // taken unchecked in its place; every tile comes back.
      {false, VerifyMode::Sampled, 3, true, 0, kNoCheck},
      // Sampled, only the first result is due a check: the second is
      // recomputed because the daemon was caught, the rest come back.
      {false, VerifyMode::Sampled, 5, true, 2, kNoCheck},
      {true, VerifyMode::All, 0, false, 0, kNoOffer},
      {true, VerifyMode::All, 1, false, 0, kNoOffer},
      {true, VerifyMode::All, 3, true, 0, kNoCheck},
      {true, VerifyMode::All, 4, true, 0, kNoMerge},
      {true, VerifyMode::All, 5, true, 1, kNoCheck},
      // The first result is caught (its partial corrupted), so the second
      // is checked too, and its CPU run finds no clone.
      {true, VerifyMode::Sampled, 5, true, 1, kNoCheck},
  };
  ASSERT_TRUE(startOtd({{"OTD_TEST_CORRUPT", "1"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.sum ? "sum" : "saxpy") << ", mode "
                                      << static_cast<int>(c.mode) << ", " << c.clones
                                      << " clones");
    auto remote = worker(c.mode);
    SaxpyRun saxpy;
    const std::vector<float> yBefore = saxpy.y;
    ClonesRunOut<examples::SaxpyBlock> saxpyBlock(c.clones, 2, saxpy.x.data(), saxpy.y.data(),
                                                  kItems);
    ClonesRunOut<examples::SumBlock> sumBlock(c.clones, saxpy.x.data(), kItems);
    ParChunk& block = c.sum ? static_cast<ParChunk&>(sumBlock) : saxpyBlock;
    CaptureStdout capture;
    DriveStats run = driveBlock({remote}, block, kItems, kTile);
    const std::vector<std::string> lines = linesStarting(capture.finish());
    EXPECT_EQ(run.started, c.started) << otd->output();
    EXPECT_TRUE(run.faults.empty()) << ::testing::PrintToString(run.faults);
    EXPECT_FALSE(run.finished);
    EXPECT_FALSE(run.unrecoverable);
    EXPECT_TRUE(hasLineWith(lines, c.line)) << ::testing::PrintToString(lines);
    if (!run.started) {
      runOnCpu(block, 0, kItems);
    } else {
      EXPECT_EQ(run.collected.size(), c.finished);
      EXPECT_EQ(run.unfinished.size(), kTiles - c.finished);
      // Of the tiles that came back nothing was written, nor anything of
      // the daemon's after it was caught: the finished ones hold the CPU's.
      if (!c.sum) {
        for (int64_t t = 0; t < kTiles; ++t) {
          const bool finished =
              std::find(run.collected.begin(), run.collected.end(), t) != run.collected.end();
          const std::vector<float>& want = finished ? saxpy.expected : yBefore;
          EXPECT_EQ(std::memcmp(saxpy.y.data() + t * kTile, want.data() + t * kTile,
                                kTile * sizeof(float)),
                    0)
              << "tile " << t << (finished ? " finished" : " handed back");
        }
      }
      runTilesOnTheCpu(block, run.unfinished);
    }
    examples::SumBlock cpuSum(saxpy.x.data(), kItems);
    runOnCpu(cpuSum, 0, kItems);
    const bool equal = c.sum ? sumBlock.sum() == cpuSum.sum() : saxpy.equalsTheCpus();
    EXPECT_TRUE(equal);
    EXPECT_EQ(hasLineWith(lines, "returned a wrong result"), c.finished > 0)
        << ::testing::PrintToString(lines);
    std::printf("clone row | %-5s %-7s | clone fails after %d calls | %s | %2zu of %lld tiles "
                "finished there, %2zu back | %s\n",
                c.sum ? "sum" : "saxpy", c.mode == VerifyMode::All ? "all" : "sampled", c.clones,
                run.started ? "started    " : "not started", run.collected.size(),
                static_cast<long long>(kTiles), run.unfinished.size(),
                equal ? "equal to the CPU's" : "WRONG");
  }
}

}  // namespace
}  // namespace ot
