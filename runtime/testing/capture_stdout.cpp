/*
 * Redirects descriptor 1 into a pipe whose read end a reader thread drains into text_, waking
 * waitFor callers after each chunk; finish, which the destructor also runs, puts the saved
 * descriptor back, which ends the reader's loop, then joins it and returns the text.
 */
#include "runtime/testing/capture_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace ot::testing {

CaptureStdout::CaptureStdout() {
  // Flushes first so that text printed before the capture goes to the real output and not into the
  // pipe.
  std::fflush(stdout);
  int fds[2];
  // On failure nothing is redirected and finish returns an empty text.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  readFd_ = fds[0];
  savedFd_ = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  reader_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(readFd_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(lock_);
      text_.append(buffer, static_cast<size_t>(n));
      grown_.notify_all();
    }
  });
}

std::string CaptureStdout::finish() {
  if (finished_) return text_;
  finished_ = true;
  std::fflush(stdout);
  if (savedFd_ >= 0) {
    ::dup2(savedFd_, 1);  // closes the pipe's last write end
    ::close(savedFd_);
  }
  if (reader_.joinable()) reader_.join();
  if (readFd_ >= 0) ::close(readFd_);
  return text_;
}

bool CaptureStdout::waitFor(std::string_view text, int64_t timeoutMillis) {
  std::unique_lock<std::mutex> hold(lock_);
  return grown_.wait_for(hold, std::chrono::milliseconds(timeoutMillis),
                         [&] { return text_.find(text) != std::string::npos; });
}

CaptureStdout::~CaptureStdout() { finish(); }

}  // namespace ot::testing
