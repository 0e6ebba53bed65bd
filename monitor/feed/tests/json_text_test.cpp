/*
 * Checks appendJsonString against a table of inputs and a sweep of one special byte through a long
 * text, then checks countOf. In the expected output, quote and backslash get a backslash, every
 * byte below 0x20 is dropped and DEL is kept. Well-formed UTF-8 passes through unchanged and
 * ill-formed bytes become U+FFFD. Each written result must also parse as a single JSON string.
 */
#include "monitor/feed/json_text.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ot {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::string written;  // without the quotes
};

class AppendJsonString : public ::testing::TestWithParam<Case> {};

TEST_P(AppendJsonString, WritesValidUtf8WithItsEscapes) {
  const Case& c = GetParam();
  // Starting from "x" shows that the string is appended to what is already there, not written over
  // it.
  std::string out = "x";
  appendJsonString(out, c.text);
  EXPECT_EQ(out, "x\"" + c.written + "\"");
  // What goes out is one JSON string to a strict parser.
  const nlohmann::json parsed = nlohmann::json::parse(out.substr(1), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << out;
  EXPECT_TRUE(parsed.is_string());
}

// The three-byte UTF-8 form of U+FFFD, the replacement for each ill-formed piece in the cases
// below.
const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendJsonString,
    ::testing::Values(
        Case{"plain", "saxpy", "saxpy"},
        Case{"quote and backslash escaped, tab left out", "a\"b\\c\td", "a\\\"b\\\\cd"},
        Case{"every byte below 0x20 left out, DEL kept", std::string("\x01\x1F\n\r", 4) + "\x7F" + std::string(1, '\0'),
             "\x7F"},
        Case{"well-formed sequences of every length pass", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
             "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        Case{"a lone 0xFF", "a\xFF" "b", "a" + kFffd + "b"},
        Case{"a stray continuation byte each", "\x80\xBF", kFffd + kFffd},
        Case{"a sequence cut at the end: one replacement", "caf\xC3", "caf" + kFffd},
        Case{"a three-byte sequence cut short before ASCII", "\xE2\x82" "x", kFffd + "x"},
        Case{"overlong forms", "\xC0\xAF\xE0\x80\xAF", kFffd + kFffd + kFffd + kFffd + kFffd},
        Case{"a surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        Case{"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        Case{"lead bytes F5 to FF", "\xF5\xF8\xFE", kFffd + kFffd + kFffd},
        Case{"a 40-byte name cut inside e-acute", std::string(39, 'n') + "\xC3", std::string(39, 'n') + kFffd},
        Case{"a good sequence right after a bad one", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
        Case{"U+FFFD itself passes", kFffd, kFffd}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// Long texts are scanned eight bytes at a time: a byte that needs care is
// found at every place of a word, and the bytes beside each kind (space,
// '!', '#', '[', ']', DEL) go out as they are.
TEST(AppendJsonString, FindsEachByteThatNeedsCareAtEveryPlaceOfALongText) {
  // This is 24 bytes, three eight-byte words, so the 25 insert positions put the special byte at
  // every place in a word and at both ends.
  const std::string plain = " !#[]\x7F" + std::string(18, 'w');
  const struct {
    std::string byte, written;
  } kinds[] = {{"\x01", ""}, {"\x1F", ""}, {"\"", "\\\""}, {"\\", "\\\\"}, {"\x80", kFffd}, {"\xFF", kFffd}};
  for (const auto& kind : kinds) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string out;
      appendJsonString(out, plain.substr(0, at) + kind.byte + plain.substr(at));
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + kind.written + plain.substr(at) + "\"")
          << "byte " << static_cast<int>(static_cast<uint8_t>(kind.byte[0])) << " at " << at;
    }
  }
}

TEST(AppendJsonString, NoTextIsTheEmptyString) {
  std::string out;
  // No text at all still writes a pair of quotes.
  appendJsonString(out, std::nullopt);
  EXPECT_EQ(out, "\"\"");
}

TEST(CountOf, ReadsTheStoredNumberAsAnInteger) {
  Map<Number> counts;
  mapSet(counts, "int", Number{int64_t{-7}});
  mapSet(counts, "float", Number{-2.9});
  mapSet(counts, "nan", Number{std::nan("")});
  mapSet(counts, "huge", Number{1e300});
  std::string out;
  for (const char* name : {"int", "float", "nan", "huge", "missing"}) {
    appendInteger(out, countOf(counts, name));
    out += ' ';
  }
  // -2.9 becomes -2, so the value is truncated toward zero. NaN and a missing name both give 0,
  // and 1e300 is clamped to the int64 maximum.
  EXPECT_EQ(out, "-7 -2 0 9223372036854775807 0 ");

  // The position is only a guess: the entry there, another key's, or none.
  out.clear();
  // There are four entries, so position 99 lies past them all. Positions 1 and 3 hold other keys,
  // but the lookup still finds "int" or finds nothing.
  for (const size_t position : {size_t{0}, size_t{1}, size_t{3}, size_t{99}}) {
    appendInteger(out, countOf(counts, "int", position));
    out += ' ';
    appendInteger(out, countOf(counts, "missing", position));
    out += ' ';
  }
  EXPECT_EQ(out, "-7 0 -7 0 -7 0 -7 0 ");
}

}  // namespace
}  // namespace ot
