// Test helper: a GoogleTest parameter name made from a case's description
// ("an answer at 120" -> "an_answer_at_120"), for the tables of cases.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace ot::testing {

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name;
    for (const char* c = info.param.what; *c != '\0'; ++c) {
      name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
    }
    return name + "_" + std::to_string(info.index);
  }
};

}  // namespace ot::testing
