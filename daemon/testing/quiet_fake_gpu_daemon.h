// Benchmark fixture: the in-process daemon (in_process_daemon.h) on one fake
// GPU worker whose tiles take no time and change nothing, with the process's
// stdout captured from start() to finish() so that the daemon's lines do not
// mix with the figures. The benchmark's main thread drives it.
#pragma once

#include <memory>

#include "daemon/testing/in_process_daemon.h"
#include "par/testing/fake_gpu_worker.h"
#include "runtime/testing/capture_stdout.h"

namespace ot::testing {

class QuietFakeGpuDaemon {
 public:
  QuietFakeGpuDaemon() : fake_(makeFake()), daemon_({fake_}) {}

  InProcessDaemon& daemon() { return daemon_; }
  uint16_t port() const { return daemon_.port(); }

  // Captures stdout and starts the daemon; false (stdout given back) when
  // it did not start.
  bool start() {
    quiet_ = std::make_unique<CaptureStdout>();
    if (daemon_.start()) return true;
    finish();
    return false;
  }
  // Waits for the connections to end and gives stdout back.
  void finish() {
    daemon_.connectionsEnded(20000);
    if (quiet_) quiet_->finish();
    quiet_.reset();
  }

 private:
  static std::shared_ptr<FakeGpuWorker> makeFake() {
    auto fake = std::make_shared<FakeGpuWorker>("fake:gpu");
    fake->setTileBody([](ParChunk&, ParLayout*, ParTile&) {});
    return fake;
  }

  std::shared_ptr<FakeGpuWorker> fake_;
  InProcessDaemon daemon_;
  std::unique_ptr<CaptureStdout> quiet_;
};

}  // namespace ot::testing
