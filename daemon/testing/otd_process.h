// Test fixture: otd (or a program like it, such as otd_on_fake_gpus) as a
// subprocess, the way a user runs it: a temporary OTD_HOME, the TLS library
// from beside the test (OT_TLS_LIB), OT_PAR_WARMUP=0, lavapipe forced by its
// ICD manifest, "-no-mdns -port <a free port>" unless the test gives its own
// arguments. start() waits for the serving line and reads the port and the
// fingerprint from it; runToExit() runs a start-up that ends. The process is
// stopped by its id when the fixture goes. Used by the daemon's, the remote
// worker's and the monitor's end-to-end tests; one thread drives it. Link
// ot_daemon_testing and make the test depend on otd and wirecrypt; a
// program outside bin/ (a benchmark) names bin/otd and OT_TLS_LIB itself.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/testing/temporary_directory.h"

namespace ot::testing {

class OtdProcess {
 public:
  struct Options {
    // The program: a name beside the test executable ("otd",
    // "otd_on_fake_gpus") or a path.
    std::string program = "otd";
    // After the program's name; none: -no-mdns -port <free port>.
    std::optional<std::vector<std::string>> arguments;
    // Set in the child's environment, over the fixture's own settings.
    std::vector<std::pair<std::string, std::string>> environment;
    // Removed from the child's environment (after the settings above).
    std::vector<std::string> unset;
  };

  explicit OtdProcess(Options options);
  ~OtdProcess();
  OtdProcess(const OtdProcess&) = delete;
  OtdProcess& operator=(const OtdProcess&) = delete;

  // Starts it and waits for its serving line; false when it exited or the
  // line did not come in time (output() says why).
  bool start(int32_t withinMs = 60000);
  // Starts it and waits for it to exit; its exit status, or -1 when it did
  // not exit in time (it is killed then).
  int runToExit(int32_t withinMs = 60000);
  // SIGTERM by its process id, then SIGKILL when it has not ended within
  // 5 s; nothing when it is not running.
  void stop();

  // What it wrote to standard output and standard error so far.
  std::string output() const;
  std::vector<std::string> lines() const;
  // Waits until the output holds the text; false when it did not in time.
  bool waitForOutput(std::string_view text, int32_t withinMs);

  uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // The OTD_HOME given to it (the temporary directory unless the test set
  // one).
  const std::string& home() const { return home_; }
  pid_t pid() const { return pid_; }

  // A TCP port no listener holds now (the system's pick, let go again).
  static uint16_t freePort();
  // The path of a program built beside the running test.
  static std::string besideTheTest(std::string_view name);
  // Lavapipe's ICD manifest, "" when mesa-vulkan-drivers is missing.
  static std::string lavapipeManifest();

 private:
  bool spawn();
  bool waitExited(int32_t withinMs);
  void readOutput(int fd);

  Options options_;
  TemporaryDirectory temporaryHome_;
  std::string home_;
  uint16_t port_ = 0;
  std::string fingerprint_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  mutable std::mutex lock_;    // guards output_ and ended_
  std::condition_variable grew_;
  std::string output_;
  bool ended_ = false;         // the output pipe reached its end
  std::thread reader_;
};

}  // namespace ot::testing
