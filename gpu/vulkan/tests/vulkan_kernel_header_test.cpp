// What the kernel layer reads in a SPIR-V version's text, as pure checks:
// header tokens, the module's words within the text, declared
// capabilities, and the can-run reasons as their exact texts.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/vulkan/tests/vulkan_test_kernels.h"
#include "gpu/vulkan/vulkan_kernel_header.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/examples/sum.h"

namespace ot {
namespace {

std::string repeated(const std::string& token, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += token;
  return out;
}

struct HeaderCase {
  const char* name;
  std::string text;
  int64_t bindings;
  bool devlast;
  bool wg256;
  uint64_t words;
  friend void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }
};

class HeaderScanTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderScanTest, ReadsTheTokensOfTheHeaderLine) {
  const HeaderCase& c = GetParam();
  VulkanKernelHeader header = scanVulkanKernelHeader(c.text);
  EXPECT_EQ(header.bindingCount, c.bindings);
  EXPECT_EQ(header.devlast, c.devlast);
  EXPECT_EQ(header.wg256, c.wg256);
  EXPECT_EQ(header.spirvWords, c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderScanTest,
    ::testing::Values(
        HeaderCase{"saxpy", std::string("// par spirv=12 size=48 buf=24:0:4 buf=32:1:4\0", 47), 3,
                   false, false, 12},
        HeaderCase{"globals_and_reductions", "// p spirv=9 glob=name:4 red=32:8 buf=8:0:4", 4,
                   false, false, 9},
        HeaderCase{"any_characters_between", " bxx= gabc= rzz= b=== g---= g----=", 6, false, false, 0},
        HeaderCase{"bytes8_is_no_binding", "// p spirv=1 bytes8 b=", 1, false, false, 1},
        HeaderCase{"wg256_word", "// p wg=256 spirv=4", 1, false, true, 4},
        HeaderCase{"wg2560_is_not_it", "// p wg=2560 spirv=4", 1, false, false, 4},
        HeaderCase{"wg256_at_the_line_feed", "// p spirv=4 wg=256\nmore", 1, false, true, 4},
        HeaderCase{"wg256_at_the_end_of_text", "// p spirv=4 wg=256", 1, false, true, 4},
        HeaderCase{"wg256_later_as_a_word", "// p wg=2560 wg=256 spirv=4", 1, false, true, 4},
        HeaderCase{"devlast", "// p spirv=2 devred devlast goff", 1, true, false, 2},
        HeaderCase{"last_spirv_wins", "// p spirv=3 spirv=7", 1, false, false, 7},
        HeaderCase{"any_sp_pattern", "// p sp123=9", 1, false, false, 9},
        HeaderCase{"sparse_is_no_count", "// p sparse spirv", 1, false, false, 0},
        HeaderCase{"tokens_after_the_line_feed_do_not_count",
                   "// p spirv=5\n buf=1:2:3 wg=256 devlast spirv=9", 1, false, false, 5},
        HeaderCase{"tokens_after_the_nul_do_not_count",
                   std::string("// p spirv=5\0 buf=1:2:3 devlast", 31), 1, false, false, 5},
        HeaderCase{"token_cut_by_the_line_end", "// p buf\n=", 1, false, false, 0},
        HeaderCase{"forty_eight_tokens", "// p spirv=1" + repeated(" buf=0:0:4", 48), 49, false,
                   false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderWords, SpanAndBytesMatchWhateverFollows) {
  EXPECT_TRUE(headerHasSpan32("// p span=32"));
  EXPECT_TRUE(headerHasSpan32("// p span=320"));
  EXPECT_FALSE(headerHasSpan32("// p span=3"));
  EXPECT_FALSE(headerHasSpan32("// p\n span=32"));
  EXPECT_TRUE(headerHasBytes8("// p bytes8x"));
  EXPECT_FALSE(headerHasBytes8("// pbytes8"));
  EXPECT_TRUE(headerHasWord("// p devred goff", " goff"));
  EXPECT_FALSE(headerHasWord("// p goffs", " goff"));
  EXPECT_FALSE(headerHasWord("// p", " goff"));
}

// A section "<header>\0", padding, then the words.
std::string section(const std::string& header, const std::vector<uint32_t>& words) {
  std::string text = header;
  text.push_back('\0');
  text.resize((text.size() + 3) & ~size_t{3}, '\0');
  text.append(reinterpret_cast<const char*>(words.data()), words.size() * 4);
  return text;
}

TEST(ModuleWords, NeverReachPastTheText) {
  std::string text = section("// p spirv=3", {1, 2, 3});
  std::span<const char> bytes = spirvModuleBytes(text, 3);
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes.data(), text.data() + 16);
  EXPECT_TRUE(spirvModuleBytes(text, 4).empty());
  EXPECT_TRUE(spirvModuleBytes(text, 0).empty());
  EXPECT_TRUE(spirvModuleBytes(text, UINT64_MAX).empty());
  EXPECT_TRUE(spirvModuleBytes(text, (uint64_t{1} << 62) + 3).empty());  // words x 4 would wrap
  EXPECT_TRUE(spirvModuleBytes("// p spirv=3 and no NUL", 3).empty());
  // The padding itself missing: the words would start past the end.
  EXPECT_TRUE(spirvModuleBytes(std::string("// p spirv=1\0", 13), 1).empty());
  // A view that is not word-aligned still gives its bytes.
  std::string shifted = " " + text;
  EXPECT_EQ(spirvModuleBytes(std::string_view(shifted).substr(1), 3).size(), 12u);
}

// The first five words of a SPIR-V module (magic, version, generator,
// bound, schema), then the instructions.
std::vector<uint32_t> module(std::vector<uint32_t> instructions) {
  std::vector<uint32_t> words = {0x07230203, 0x00010600, 0, 16, 0};
  words.insert(words.end(), instructions.begin(), instructions.end());
  return words;
}

// An example block's SPIR-V section (its PTX section comes first).
SourceView spirvOf(const ParChunk& block) {
  return *findSourceSection(block.sourceText(), "spirv", false, false);
}

constexpr uint32_t capability(uint32_t which) { return which; }
constexpr uint32_t kOpCapability2 = (2u << 16) | 17;  // OpCapability, 2 words

TEST(Capabilities, OfTheLeadingOpCapabilitiesOfTheModule) {
  examples::SaxpyBlock saxpy(1, nullptr, nullptr, 0);
  examples::SumBlock sum(nullptr, 0);
  SourceView double32 = testing::spirvText(testing::double32Words(), "");
  EXPECT_TRUE(spirvHasCapability(spirvOf(saxpy), kSpirvCapabilityInt64));
  EXPECT_FALSE(spirvHasCapability(spirvOf(saxpy), kSpirvCapabilityFloat64));
  EXPECT_TRUE(spirvHasCapability(spirvOf(sum), kSpirvCapabilityInt64));
  EXPECT_TRUE(spirvHasCapability(spirvOf(sum), kSpirvCapabilityFloat64));
  EXPECT_FALSE(spirvHasCapability(double32, kSpirvCapabilityInt64));
  EXPECT_FALSE(spirvHasCapability(double32, kSpirvCapabilityFloat64));

  auto has = [](std::vector<uint32_t> instructions, uint32_t which, int64_t claimedWords = -1) {
    std::vector<uint32_t> words = module(std::move(instructions));
    size_t count = claimedWords < 0 ? words.size() : static_cast<size_t>(claimedWords);
    return spirvHasCapability(section("// p spirv=" + std::to_string(count), words), which);
  };
  EXPECT_TRUE(has({kOpCapability2, capability(1), kOpCapability2, capability(11)}, 11));
  // A capability after another instruction is not looked at.
  EXPECT_FALSE(has({kOpCapability2, capability(1), (2u << 16) | 10, 0, kOpCapability2, 11}, 11));
  // A zero word count ends the scan instead of spinning on the word.
  EXPECT_FALSE(has({17, 1, kOpCapability2, 11}, 11));
  // An OpCapability whose operand lies past the counted words is not read.
  EXPECT_FALSE(has({kOpCapability2, 11}, 11, 6));
  // A count past the text declares nothing.
  EXPECT_FALSE(has({kOpCapability2, 11}, 11, 1000));
  // The count is the header line's, the one the build hands to the driver:
  // a count after a line feed changes nothing.
  std::vector<uint32_t> words = module({kOpCapability2, 11});
  EXPECT_TRUE(spirvHasCapability(section("// p spirv=7\n spirv=99999999", words), 11));
  EXPECT_FALSE(spirvHasCapability(section("// p spirv=1\n spirv=7", words), 11));
}

struct CannotRunCase {
  const char* name;
  VulkanKernelFeatures device;
  std::string tokens;
  std::span<const uint32_t> words;  // empty: the saxpy example's
  int64_t lo, hi;
  std::optional<std::string_view> reason;
  friend void PrintTo(const CannotRunCase& c, std::ostream* out) { *out << c.name; }
};

constexpr VulkanKernelFeatures kAll{true, true, true};
constexpr VulkanKernelFeatures kNoInt64{false, true, true};
constexpr VulkanKernelFeatures kNoFloat64{true, false, true};
constexpr VulkanKernelFeatures kNoBytes{true, true, false};

std::span<const uint32_t> sumWords() {
  examples::SumBlock sum(nullptr, 0);
  return spirvWords(spirvOf(sum));
}

// The saxpy example's module with one OpCapability more, right after the
// module's header words (leading) or after its last instruction; or with a
// last instruction that claims more words than are left.
std::span<const uint32_t> saxpyDeclaring(uint32_t which, bool leading) {
  static std::deque<std::vector<uint32_t>> kept;
  examples::SaxpyBlock saxpy(1, nullptr, nullptr, 0);
  std::span<const uint32_t> words = spirvWords(spirvOf(saxpy));
  std::vector<uint32_t> changed(words.begin(), words.end());
  changed.insert(leading ? changed.begin() + 5 : changed.end(), {kOpCapability2, which});
  return kept.emplace_back(std::move(changed));
}
// The saxpy example's module ending in an instruction word that claims
// `length` words, of which only that word is there.
std::span<const uint32_t> saxpyCutInstruction(uint32_t length, uint32_t opcode) {
  static std::deque<std::vector<uint32_t>> kept;
  examples::SaxpyBlock saxpy(1, nullptr, nullptr, 0);
  std::span<const uint32_t> words = spirvWords(spirvOf(saxpy));
  std::vector<uint32_t> changed(words.begin(), words.end());
  changed.push_back((length << 16) | opcode);
  return kept.emplace_back(std::move(changed));
}
constexpr uint32_t kOpNop = 0;

// The reasons as users read them, written out here so that a changed text
// in the code is caught.
constexpr std::string_view kRange = "its range is too large for its 32-bit GPU version";
constexpr std::string_view kInt64 =
    "its GPU version needs 64-bit integers, which this Vulkan device does not have";
constexpr std::string_view kFloat64 =
    "its GPU version needs doubles, which this Vulkan device does not have";
constexpr std::string_view kBytes =
    "its GPU version writes bytes, which this Vulkan device cannot (no 8-bit storage)";
constexpr std::string_view kCapability =
    "its GPU version declares a SPIR-V capability this Vulkan device was not set up for";

class CannotRunTest : public ::testing::TestWithParam<CannotRunCase> {};

TEST_P(CannotRunTest, GivesTheFirstReasonThatApplies) {
  const CannotRunCase& c = GetParam();
  examples::SaxpyBlock saxpy(1, nullptr, nullptr, 0);
  std::span<const uint32_t> words = c.words.empty() ? spirvWords(spirvOf(saxpy)) : c.words;
  SourceView text = testing::spirvText(words, c.tokens);
  EXPECT_EQ(vulkanCannotRunOn(c.device, text, c.lo, c.hi), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CannotRunTest,
    ::testing::Values(
        CannotRunCase{"runs", kAll, "", {}, 0, 1 << 30, std::nullopt},
        CannotRunCase{"span32_fits", kAll, " span=32", {}, 0, 1073741823, std::nullopt},
        CannotRunCase{"span32_too_large", kAll, " span=32", {}, 0, 1073741824, kRange},
        CannotRunCase{"span32_below_the_range", kAll, " span=32", {}, -2147483649LL, 0,
                      kRange},
        CannotRunCase{"span32_overflowing_range", kAll, " span=32", {}, -1, INT64_MAX,
                      kRange},
        CannotRunCase{"span32_inverted_overflow", kAll, " span=32", {}, INT64_MAX, INT64_MIN,
                      kRange},
        CannotRunCase{"64_bit_version_without_int64", kNoInt64, "", testing::double32Words(), 0,
                      10, kInt64},
        CannotRunCase{"span32_declaring_int64", kNoInt64, " span=32", {}, 0, 10, kInt64},
        CannotRunCase{"span32_without_64_bit_types", kNoInt64, " span=32",
                      testing::double32Words(), 0, 10, std::nullopt},
        CannotRunCase{"doubles_without_float64", kNoFloat64, "", sumWords(), 0, 10,
                      kFloat64},
        CannotRunCase{"doubles_before_int64_when_span32", VulkanKernelFeatures{false, false, true},
                      " span=32", sumWords(), 0, 10, kFloat64},
        CannotRunCase{"bytes_without_8_bit_storage", kNoBytes, " bytes8", {}, 0, 10,
                      kBytes},
        CannotRunCase{"bytes_with_8_bit_storage", kAll, " bytes8", {}, 0, 10, std::nullopt},
        // Capabilities the device never enabled: device addresses (5347),
        // 8-bit integers (39), the memory model (5345), wherever declared.
        CannotRunCase{"device_addresses", kAll, "", saxpyDeclaring(5347, true), 0, 10,
                      kCapability},
        CannotRunCase{"int8", kAll, "", saxpyDeclaring(39, true), 0, 10, kCapability},
        CannotRunCase{"memory_model_declared_last", kAll, "", saxpyDeclaring(5345, false), 0,
                      10, kCapability},
        CannotRunCase{"8_bit_storage_declared_without_it", kNoBytes, "",
                      saxpyDeclaring(4448, true), 0, 10, kCapability},
        CannotRunCase{"8_bit_storage_declared_with_it", kAll, "", saxpyDeclaring(4448, true), 0,
                      10, std::nullopt},
        CannotRunCase{"subgroup_arithmetic", kAll, "", saxpyDeclaring(63, true), 0, 10,
                      std::nullopt},
        // The last instruction runs past the module's words: by two (an
        // OpCapability of 3 words, one there), or by one (an OpNop of 2).
        CannotRunCase{"an_instruction_past_the_words", kAll, "", saxpyCutInstruction(3, 17), 0,
                      10, kCapability},
        CannotRunCase{"an_instruction_one_word_past_the_words", kAll, "",
                      saxpyCutInstruction(2, kOpNop), 0, 10, kCapability},
        // A second header line's count would send the checks past the text,
        // while the build still takes the first line's words.
        CannotRunCase{"int16_behind_a_second_header_line", kAll, "\n spirv=99999999",
                      saxpyDeclaring(22, true), 0, 10, kCapability},
        CannotRunCase{"int64_behind_a_second_header_line", kNoInt64, " span=32\n spirv=99999999",
                      {}, 0, 10, kInt64},
        CannotRunCase{"doubles_behind_a_second_header_line", kNoFloat64, "\n spirv=99999999",
                      sumWords(), 0, 10, kFloat64}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ot
