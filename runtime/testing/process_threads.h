// Test helper: how many threads the process runs, read from /proc/self/task,
// so a test can show that a call started a thread, or wait until a detached
// thread has ended. Call it while the test itself starts and ends no other
// threads. ThreadSanitizer starts a background thread of its own with the
// process's first thread: take the first count while a thread of the
// test's is already running (an output capture's reader, say).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "runtime/testing/directory_entries.h"

namespace ot::testing {

// The number of threads, or -1 when /proc/self/task cannot be read.
inline int processThreadCount() { return directoryEntryCount("/proc/self/task"); }

// True as soon as the process runs `count` threads; false after
// `timeoutMillis` without.
inline bool waitForThreadCount(int count, int64_t timeoutMillis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (processThreadCount() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ot::testing
