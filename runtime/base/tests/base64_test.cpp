/*
 * Checks base64Decode against a table of texts, each run as its own named test, where a case with
 * no bytes must be refused. Also checks base64Encode against the RFC 4648 vectors and round trips
 * through the decoder, and base64Symbol at three indexes.
 */
#include "runtime/base/base64.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view text;
  std::optional<std::vector<uint8_t>> bytes;
};

// Makes gtest print the case's name instead of dumping its fields.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, DecodesStrictly) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(base64Decode(c.text), c.bytes) << "text '" << c.text << "'";
}

using namespace std::string_view_literals;
// Names nullopt so that refusal rows read as such in the table.
const std::nullopt_t kRefused = std::nullopt;

// Besides the 0, 1 and 2 pad forms, "QR==" must give the same 0x41 as "QQ==": Q is 16 and R is 17,
// and only the top two bits (01) of the second symbol reach the byte, so R's low bits are dropped.
// Blanks, line breaks, a trailing CRLF, NUL, a high byte, URL-safe symbols and padding anywhere
// but the end are all refused. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64DecodeTest,
    ::testing::Values(
        DecodeCase{"empty", "", std::vector<uint8_t>{}},
        DecodeCase{"two_pads", "QQ==", std::vector<uint8_t>{0x41}},
        DecodeCase{"one_pad", "QUI=", std::vector<uint8_t>{0x41, 0x42}},
        DecodeCase{"no_pad", "QUJD", std::vector<uint8_t>{0x41, 0x42, 0x43}},
        DecodeCase{"leftover_bits_ignored", "QR==", std::vector<uint8_t>{0x41}},
        DecodeCase{"whole_alphabet",
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                   std::vector<uint8_t>{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b,
                                        0x30, 0xd3, 0x8f, 0x41, 0x14, 0x93, 0x51, 0x55, 0x97,
                                        0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f, 0x82, 0x18, 0xa3,
                                        0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
                                        0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb,
                                        0xf3, 0xdf, 0xbf}},
        DecodeCase{"two_groups", "QUJDQQ==", std::vector<uint8_t>{0x41, 0x42, 0x43, 0x41}},
        DecodeCase{"symbol_after_pad", "QQ=A", kRefused},
        DecodeCase{"pad_in_second_place", "Q===", kRefused},
        DecodeCase{"all_pads", "====", kRefused},
        DecodeCase{"length_not_multiple_of_4", "QUJ", kRefused},
        DecodeCase{"blank_inside", "QU D", kRefused},
        DecodeCase{"line_break_between_groups", "QUJD\nQUJD", kRefused},
        DecodeCase{"crlf_at_end", "QUJDQU\r\n", kRefused},
        DecodeCase{"padded_group_not_last", "QQ==QUJD", kRefused},
        DecodeCase{"url_safe_alphabet", "-_-_", kRefused},
        DecodeCase{"nul_byte", "QU\0D"sv, kRefused},
        DecodeCase{"high_byte", "QU\xc3\xa9", kRefused}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// RFC 4648 section 10, whose inputs of 1 and 2 bytes in a last group end in
// "==" and "=", and every byte value once, read back by the strict decoder.
TEST(Base64Encode, Rfc4648VectorsAndRoundTrips) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [input, text] : vectors) {
    EXPECT_EQ(base64Encode(input.data(), input.size()), text) << "input '" << input << "'";
  }
  std::vector<uint8_t> everyByte(256);
  for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<uint8_t>(i);
  // Lengths 254, 255 and 256 leave 2, 0 and 1 bytes in the last group, so the round trip covers
  // every padding.
  for (size_t length : {254, 255, 256}) {
    std::string text = base64Encode(everyByte.data(), length);
    // Every 3 bytes, or part of 3, become 4 symbols: 256 bytes give 86 groups, 344 symbols.
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(base64Decode(text), std::vector<uint8_t>(everyByte.begin(), everyByte.begin() + length));
  }
  EXPECT_EQ(base64Symbol(0), 'A');
  EXPECT_EQ(base64Symbol(62), '+');
  EXPECT_EQ(base64Symbol(63), '/');
}

}  // namespace
}  // namespace ot
