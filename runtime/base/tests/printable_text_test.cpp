// Peer texts on their way into a log line: control bytes (a line feed that
// would forge a line, an escape for the terminal, NUL, DEL) become '?',
// UTF-8 and other bytes stay, and a long text is cut with a mark.
#include "runtime/base/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ot {
namespace {

struct Case {
  const char* name;
  std::string text;
  size_t maxBytes;
  std::string printed;
};

class PrintableTextTable : public ::testing::TestWithParam<Case> {};

TEST_P(PrintableTextTable, Prints) {
  EXPECT_EQ(printableText(GetParam().text, GetParam().maxBytes), GetParam().printed);
}

const size_t kWhole = std::string::npos;

INSTANTIATE_TEST_SUITE_P(
    Texts, PrintableTextTable,
    ::testing::Values(
        Case{"plain", "saxpy 1.0", kWhole, "saxpy 1.0"},
        Case{"forged_line", "x\notd: a program connected", kWhole, "x?otd: a program connected"},
        Case{"escape_and_cr", "\x1b[2J\r", kWhole, "?[2J?"},
        Case{"nul_and_del", std::string("a\0b\x7f", 4), kWhole, "a?b?"},
        Case{"utf8_kept", "sch\xc3\xb6n", kWhole, "sch\xc3\xb6n"},
        Case{"cut", "abcdefgh", 5, "abcde..."},
        Case{"exactly_the_limit", "abcde", 5, "abcde"},
        Case{"empty", "", 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ot
