// Test fixture for the connection handler's tests: a daemon in the test's
// process (daemon/testing/in_process_daemon.h) over fake GPU workers, with
// the daemon's log lines captured while it runs. The test configures the
// state and the workers, then starts it; lines() stops the daemon (every
// program's links must be closed by then) and gives what it logged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/testing/in_process_daemon.h"
#include "daemon/testing/scripted_program.h"
#include "par/testing/fake_gpu_worker.h"
#include "runtime/base/host_facts.h"
#include "runtime/testing/capture_stdout.h"

namespace ot::testing {

// The running test's name, which tests use to tell their blocks apart.
inline std::string testTag() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class DaemonTest : public ::testing::Test {
 protected:
  // One fake GPU worker unless the test makes more first.
  void SetUp() override { gpus_.push_back(std::make_shared<FakeGpuWorker>("fake:gpu")); }

  FakeGpuWorker& gpu(size_t i = 0) { return static_cast<FakeGpuWorker&>(*gpus_.at(i)); }

  // Makes the daemon (the state may be set before start()).
  DaemonState& daemonState() {
    if (!daemon_) daemon_ = std::make_unique<InProcessDaemon>(gpus_);
    return daemon_->state();
  }
  void start() {
    daemonState();
    capture_ = std::make_unique<CaptureStdout>();
    ASSERT_TRUE(daemon_->start());
  }
  uint16_t port() const { return daemon_->port(); }

  std::optional<ProgramLinks> program(std::string_view secret = "") {
    return ProgramLinks::open(port(), secret);
  }

  // A program's control link alone, as a peer that never opens its results
  // link.
  std::optional<ProgramLinks> controlOnly() {
    auto control = ScriptedPeer::connectTo("127.0.0.1", port());
    if (!control || !control->openControlLink("", dataLayout())) return std::nullopt;
    ProgramLinks links;
    links.control = std::move(control);
    return links;
  }

  // How many of the lines are exactly `line`.
  static size_t count(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Waits for every connection to end, then the daemon's lines, in order.
  std::vector<std::string> lines() {
    EXPECT_TRUE(daemon_->connectionsEnded());
    std::vector<std::string> all;
    std::istringstream text(capture_->finish());
    for (std::string line; std::getline(text, line);) all.push_back(line);
    return all;
  }

  // What was captured (the test's own failure messages among it) goes to
  // standard error when the test failed.
  void TearDown() override {
    if (!capture_) return;
    const std::string text = capture_->finish();
    if (HasFailure()) std::cerr << "--- standard output while the daemon ran:\n" << text;
  }

  GpuWorkers gpus_;
  std::unique_ptr<InProcessDaemon> daemon_;
  std::unique_ptr<CaptureStdout> capture_;
};

}  // namespace ot::testing
