#include "runtime/base/print.h"

#include <string>

#include <gtest/gtest.h>

#include "runtime/base/log.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

TEST(PrintFormat, FormatsAndAddsNoLineFeed) {
  testing::CaptureStdout capture;
  EXPECT_TRUE(printFormat("otd: serving %s on port %u, %lld%s", "box", 7227u, -5ll, ""));
  EXPECT_EQ(capture.finish(), "otd: serving box on port 7227, -5");
}

TEST(PrintFormat, WritesTextsLongerThanItsFirstBuffer) {
  std::string line(5000, 'x');
  testing::CaptureStdout capture;
  EXPECT_TRUE(printFormat("[%s]\n", line.c_str()));
  EXPECT_EQ(capture.finish(), "[" + line + "]\n");
}

// On a pipe stdio would hold the printed text back until its buffer fills,
// and the log's lines would come out first.
TEST(PrintFormat, KeepsItsOrderWithTheLog) {
  testing::CaptureStdout capture;
  printFormat("first ");
  logInfo("second");
  printFormat("third\n");
  EXPECT_EQ(capture.finish(), "first second\nthird\n");
}

}  // namespace
}  // namespace ot
