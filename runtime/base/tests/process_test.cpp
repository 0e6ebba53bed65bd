#include "runtime/base/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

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

// Descriptors 0 and 2 closed, 1 a pipe: 0 and 2 come back on /dev/null,
// and the next file opened takes 3, not a standard number; 1 is untouched.
void closedStandardDescriptorsReopen() {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) std::_Exit(10);
  dup2(pipeEnds[1], 1);
  close(0);
  close(2);
  openClosedStandardDescriptors();
  char zero;
  if (read(0, &zero, 1) != 0) std::_Exit(11);           // /dev/null reads as the end
  if (write(2, "x", 1) != 1) std::_Exit(12);            // and takes what is written
  if (write(1, "y", 1) != 1) std::_Exit(13);
  char got = 0;
  if (read(pipeEnds[0], &got, 1) != 1 || got != 'y') std::_Exit(14);
  const int next = open("/dev/null", O_RDONLY);
  std::_Exit(next > 2 ? 0 : 15);
}

TEST(OpenClosedStandardDescriptors, PutsDevNullWhereOneIsClosed) {
  EXPECT_EXIT(closedStandardDescriptorsReopen(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ot
