// Test helper: runs a test's body in a child process, for state that a
// process sets once (a once-guarded device opening, the worker set, a
// process-wide switch). Under the threadsafe death-test style the child is
// a fresh run of the test up to this call. The child collects the body's
// failed checks (GoogleTest reports nothing from a child), writes them to
// its standard error, which the parent shows, and ends without running
// exit handlers (a detached thread may still be running there): status 0
// when no check failed.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace ot::testing {

template <class Body>
[[noreturn]] void runAsChild(Body& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter collect(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failed = 0;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    ++failed;
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
  }
  std::fflush(stderr);
  std::_Exit(failed == 0 ? 0 : 1);
}

template <class Body>
void expectInChildProcess(Body body) {
  EXPECT_EXIT(runAsChild(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace ot::testing
