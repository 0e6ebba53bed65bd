// Test helper: a table row's description as a GoogleTest parameter name
// ("an answer at 120" -> "an_answer_at_120"): letters and digits kept,
// everything else an underscore.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace ot::testing {

inline std::string caseName(std::string_view description) {
  std::string name;
  for (char c : description) {
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return name;
}

// For INSTANTIATE_TEST_SUITE_P over rows with a `name` field.
struct RowName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return caseName(info.param.name);
  }
};

// For rows with a `what` field that may repeat: the row's index keeps
// the names apart.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return caseName(info.param.what) + "_" + std::to_string(info.index);
  }
};

}  // namespace ot::testing
