#include "runtime/base/process.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ot {
namespace {

using namespace std::string_view_literals;

TEST(SplitArguments, SplitsAtEachNul) {
  using List = std::vector<std::string>;
  EXPECT_EQ(splitArguments(""sv), List{});
  EXPECT_EQ(splitArguments("otd\0"sv), List{"otd"});
  EXPECT_EQ(splitArguments("otd\0-port\0""7227\0"sv), (List{"otd", "-port", "7227"}));
  EXPECT_EQ(splitArguments("a\0\0b\0"sv), (List{"a", "", "b"})) << "an empty argument stays";
  EXPECT_EQ(splitArguments("a\0tail"sv), (List{"a", "tail"})) << "no final NUL";
}

TEST(ProcessArguments, StartWithTheProgramsName) {
  const std::vector<std::string>& arguments = processArguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(arguments[0], program_invocation_name);
  EXPECT_EQ(&processArguments(), &arguments);
}

// In a child process that starts with the default disposition: writes to a
// pipe whose reader is gone; exits 0 when the write failed with EPIPE.
void writeToAClosedPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  ignoreBrokenPipeSignal();
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  ::close(fds[0]);
  bool failed = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
  std::exit(failed ? 0 : 1);
}

TEST(IgnoreBrokenPipeSignal, TurnsTheSignalIntoAnError) {
  EXPECT_EXIT(writeToAClosedPipe(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ot
