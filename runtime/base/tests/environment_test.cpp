/*
 * Tests environmentVariable and homeDirectory against the real process environment, changed with
 * setenv and unsetenv before each call. Covered are the length up to which a value comes back
 * whole, unset, empty and NUL-cut names, fresh reads per call, and HOME preferred over
 * USERPROFILE.
 */
#include "runtime/base/environment.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace ot {
namespace {

using namespace std::string_view_literals;

TEST(EnvironmentVariable, GivesValuesUpTo4095BytesWhole) {
  struct Case {
    size_t length;
    bool whole;
  } cases[] = {{1, true}, {4095, true}, {4096, false}, {70000, false}};
  for (const Case& c : cases) {
    std::string value(c.length, 'v');
    ::setenv("OT_TEST_VALUE", value.c_str(), 1);
    EXPECT_EQ(environmentVariable("OT_TEST_VALUE"), c.whole ? value : "") << c.length;
  }
  ::unsetenv("OT_TEST_VALUE");
}

TEST(EnvironmentVariable, UnsetEmptyAndOddNamesGiveEmpty) {
  ::unsetenv("OT_TEST_UNSET");
  EXPECT_EQ(environmentVariable("OT_TEST_UNSET"), "");
  ::setenv("OT_TEST_EMPTY", "", 1);
  EXPECT_EQ(environmentVariable("OT_TEST_EMPTY"), "");
  EXPECT_EQ(environmentVariable(""), "");
  ::setenv("OT_TEST_CUT", "seen", 1);
  // Only the part before the NUL, "OT_TEST_CUT", is looked up.
  EXPECT_EQ(environmentVariable("OT_TEST_CUT\0IGNORED"sv), "seen") << "the name ends at a NUL";
  ::unsetenv("OT_TEST_EMPTY");
  ::unsetenv("OT_TEST_CUT");
}

TEST(EnvironmentVariable, IsReadAtTheTimeOfEachCall) {
  ::setenv("OT_TEST_CHANGING", "one", 1);
  EXPECT_EQ(environmentVariable("OT_TEST_CHANGING"), "one");
  ::setenv("OT_TEST_CHANGING", "two", 1);
  EXPECT_EQ(environmentVariable("OT_TEST_CHANGING"), "two");
  ::unsetenv("OT_TEST_CHANGING");
}

// An empty HOME counts as unset and falls back to USERPROFILE; with both empty or unset, the
// answer is "".
TEST(HomeDirectory, PrefersHomeThenUserProfile) {
  struct Case {
    const char* home;  // null: unset
    const char* userProfile;
    const char* expected;
  } cases[] = {
      {"/home/ana", "/profiles/ana", "/home/ana"},
      {"", "/profiles/ana", "/profiles/ana"},
      {nullptr, "/profiles/ana", "/profiles/ana"},
      {"", "", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Each row sets or unsets both variables, so no row depends on the one before.
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.userProfile ? ::setenv("USERPROFILE", c.userProfile, 1) : ::unsetenv("USERPROFILE");
    EXPECT_EQ(homeDirectory(), c.expected);
  }
}

}  // namespace
}  // namespace ot
