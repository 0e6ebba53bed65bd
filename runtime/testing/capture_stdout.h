// Test helper: captures what the process writes to descriptor 1 while it
// lives, through a pipe drained by a reader thread (so large outputs cannot
// block the writer).
#pragma once

#include <string>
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

 private:
  int savedFd_ = -1;
  int readFd_ = -1;
  bool finished_ = false;
  std::string text_;
  std::thread reader_;
};

}  // namespace ot::testing
