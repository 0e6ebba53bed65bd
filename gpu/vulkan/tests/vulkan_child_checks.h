// Test helper: checks made inside a death-test child (a fresh process, as
// the once-only device opening and the per-process submission count need),
// reported on standard error and through the exit status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ot::testing {

class ChildChecks {
 public:
  // Records a failure when the condition does not hold.
  void check(bool holds, const std::string& what) {
    if (!holds) failures_ += what + "\n";
  }
  template <class A, class B>
  void equal(const A& actual, const B& expected, const std::string& what) {
    if (!(actual == expected)) failures_ += what + " differs\n";
  }
  // Ends the child: 0 when every check held, else 1 after printing them.
  [[noreturn]] void exit() {
    std::fputs(failures_.c_str(), stderr);
    std::fflush(stderr);
    std::exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::string failures_;
};

// Runs the statement in a fresh child; it must end in ChildChecks::exit()
// with every check held.
#define OT_EXPECT_IN_CHILD(statement) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(0), "^$")

}  // namespace ot::testing
