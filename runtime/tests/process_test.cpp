#include "runtime/process.h"

#include <cerrno>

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

}  // namespace
}  // namespace ot
