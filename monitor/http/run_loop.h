// A loop that runs blocks posted from other threads on the thread that
// serves it: the HTTP client's asynchronous fetches hand their results to it.
// Nothing in the monitor makes one; a program that wants fetch results makes
// one and installs it as the main run loop (http_fetch.h). Its lock guards
// the posted entries, the wake flag and the wake block; blocks run unlocked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace ot {

using RunBlock = std::function<void()>;

class RunLoop {
 public:
  // Appends the block and wakes one waiter of runPosted.
  void post(RunBlock block);

  // Runs on the calling thread every block posted so far, in order, waiting
  // up to timeoutMs for the first when none is there; the count run.
  size_t runPosted(int32_t timeoutMs);

  // A block that wakeRunLoop runs, after unlocking, while the flag is set.
  void setWakeBlock(RunBlock block, bool wakeFlag);

  friend void wakeRunLoop(RunLoop& loop);

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::vector<RunBlock> entries_;
  RunBlock wakeBlock_;
  bool wakeFlag_ = false;
};

// Reads the wake flag and block under the loop's lock and, when the flag is
// set, runs the block after unlocking.
void wakeRunLoop(RunLoop& loop);

}  // namespace ot
