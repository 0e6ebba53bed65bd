// The main of every test executable: the same process-wide policies as the
// programs (SIGPIPE ignored), then GoogleTest.
#include <gtest/gtest.h>

#include "runtime/base/process.h"

int main(int argc, char** argv) {
  ot::ignoreBrokenPipeSignal();
  testing::InitGoogleTest(&argc, argv);
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  return RUN_ALL_TESTS();
}
