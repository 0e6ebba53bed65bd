/*
 * Checks the line format of logMessage, printf-style logInfoFormat, a ConsoleLogger writing to a
 * given descriptor, and that lines logged from many threads at once come out whole. Standard
 * output is captured around each call and compared with the exact text expected.
 */
#include "runtime/base/log.h"

#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

struct LogCase {
  const char* name;
  std::optional<std::string_view> channel;
  uint8_t level;
  std::optional<std::string_view> message;
  std::string expected;
};

class LogLineTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogLineTest, WritesTheExpectedLine) {
  const LogCase& c = GetParam();
  testing::CaptureStdout capture;
  logMessage(c.channel, c.level, c.message);
  EXPECT_EQ(capture.finish(), c.expected);
}

using namespace std::string_view_literals;

// Level 0 is dropped, level 1 has no label, 2 is 'warning:' and 7 'error:'; a non-empty channel
// adds 'channel: ' after the label; no message writes nothing, and a NUL ends the message or the
// channel at that byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, LogLineTest,
    ::testing::Values(
        LogCase{"debug_dropped", std::nullopt, 0, "hidden", ""},
        LogCase{"info_plain", std::nullopt, 1, "otd: listening", "otd: listening\n"},
        LogCase{"warning_with_channel", "net", 2, "slow", "warning: net: slow\n"},
        LogCase{"level7_is_error", std::nullopt, 7, "boom", "error: boom\n"},
        LogCase{"empty_channel_no_prefix", "", 1, "x", "x\n"},
        LogCase{"no_message_nothing", "net", 3, std::nullopt, ""},
        LogCase{"nul_cuts_line", std::nullopt, 1, "head\0tail"sv, "head\n"},
        LogCase{"nul_cuts_channel", "ch\0x"sv, 1, "m", "ch: m\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogInfoFormat, FormatsOneLineAndCutsAt1023Bytes) {
  testing::CaptureStdout capture;
  logInfoFormat("otd: %s: tile %lld refused", "saxpy", 7LL);
  // A 2000-byte argument comes out as its first 1023 bytes followed by the newline.
  logInfoFormat("%s", std::string(2000, 'x').c_str());
  EXPECT_EQ(capture.finish(), "otd: saxpy: tile 7 refused\n" + std::string(1023, 'x') + "\n");
}

TEST(ConsoleLogger, DescribesItselfAndWritesDebugLabel) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ConsoleLogger logger(fds[1]);
  logger.debug("d");
  ::close(fds[1]);
  char buffer[16] = {};
  // The 16-byte buffer holds the whole line: label, message and newline.
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "debug: d\n");
  EXPECT_EQ(logger.describe(), "ConsoleLogger");
}

TEST(Log, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 1000;
  testing::CaptureStdout capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread pads its lines with its own letter, so a line spliced from two threads fails the
    // tail check.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        logInfo("thread " + std::to_string(t) + " line " + std::to_string(i) +
                " " + std::string(100, 'a' + t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(capture.finish());
  std::set<std::string> seen;
  std::string line;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    char tail[128] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %127s", &t, &i, tail), 3) << line;
    EXPECT_EQ(std::string(tail), std::string(100, 'a' + t)) << line;
    seen.insert(line);
  }
  // Every line is distinct, so 8000 entries means each one arrived intact.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
}  // namespace ot
