// Test fixture: otwatch as a subprocess, the way a user runs it, with the
// page built beside the test (OTWATCH_PAGE unless the test sets its own),
// OT_PAR_WARMUP=0 and a temporary OTK_SETTINGS_DIR. A reader thread collects
// its standard output and error; the process is stopped by its id when the
// fixture goes. Run it inside a private network: the poller browses mDNS.
// One thread drives it; output() may be read from any.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/testing/temporary_directory.h"

namespace ot::testing {

class OtwatchProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;  // after the program's name
    // Set in the child's environment, over the fixture's own settings.
    std::vector<std::pair<std::string, std::string>> environment;
  };

  explicit OtwatchProcess(Options options);
  ~OtwatchProcess();
  OtwatchProcess(const OtwatchProcess&) = delete;
  OtwatchProcess& operator=(const OtwatchProcess&) = delete;

  // Starts it and waits for its banner; false when it exited or the banner
  // did not come in time (output() says why).
  bool start(int32_t withinMs = 30000);
  // Starts it and waits for it to exit; its exit status, or -1 when it did
  // not exit in time (it is killed then).
  int runToExit(int32_t withinMs = 30000);
  // SIGTERM by its process id, then SIGKILL after 5 s; nothing when it is
  // not running.
  void stop();

  std::string output() const;
  bool waitForOutput(std::string_view text, int32_t withinMs);
  pid_t pid() const { return pid_; }
  const std::string& settingsDir() const { return settings_.path(); }

  // The otwatch built beside the running test, and its page.
  static std::string program();
  static std::string page();
  // A TCP port no listener holds now, with the one after it free as well
  // (the page's and the feed's).
  static uint16_t freePortPair();

 private:
  bool spawn();
  bool waitExited(int32_t withinMs);

  Options options_;
  TemporaryDirectory settings_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;  // guards output_
  std::condition_variable grew_;
  std::string output_;
};

}  // namespace ot::testing
