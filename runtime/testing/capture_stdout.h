// Test helper: captures what the process writes to descriptor 1 while it
// lives, through a pipe drained by a reader thread (so large outputs cannot
// block the writer).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ot::testing {

class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  // Stops capturing (restoring descriptor 1) and returns everything written.
  std::string finish();

  // True as soon as what was written so far holds `text` (a line another
  // thread writes, say); false after `timeoutMillis` without it.
  bool waitFor(std::string_view text, int64_t timeoutMillis);

 private:
  int savedFd_ = -1;
  int readFd_ = -1;
  bool finished_ = false;
  std::mutex lock_;
  std::condition_variable grown_;  // text_ has grown
  std::string text_;               // under lock_ while the reader runs
  std::thread reader_;
};

}  // namespace ot::testing
