/*
 * Checks how kernel source texts are read: a text is a chain of sections, each opened by a "//"
 * header line, where a text section ends at a NUL and a SPIR-V section carries the word count from
 * its header after padding to a four-byte boundary. Chains come from SourceBuilder or from
 * hand-made strings. The tests check which section a search for an api and variant returns, where
 * a SPIR-V section ends, how long the chain is, and what pairs= and trips= read on the header
 * line. They also check how OT_PAR_VARIANT and the device name choose the trips variant, and then
 * repeat the walks on every prefix.
 */
#include "par/kernel_source.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testing/case_name.h"
#include "par/examples/source_builder.h"

namespace ot {
namespace {

using examples::SourceBuilder;

// Every SPIR-V section here carries these three words, to match the spirv=3 in its header; the
// third word's bytes start with "//", so a walk that scanned the words for a header instead of
// skipping them by count would find a false section.
const std::vector<uint32_t> kThreeWords = {0x07230203, 0, 0x2F2F2F2F};  // "////" inside

std::string headerOf(const std::optional<SourceView>& section) {
  return section ? std::string(headerLine(*section)) : "none";
}

// Only a text that begins with the full words "// otrun cpu" counts as CPU-only; the empty text is
// not GPU source either, while a cut-short "cp", a bare "//" and text that is no header at all
// count as GPU source.
TEST(KernelSource, IsGpuSource) {
  struct Case {
    std::string_view text;
    bool gpu;
  } const cases[] = {
      {"", false},
      {"// otrun cpu", false},
      {"// otrun cpu pairs=0\n", false},
      {"// otrun cp", true},
      {"//", true},
      {"// otrun spirv=3", true},
      {"x", true},  // not checked for "//"
  };
  for (const Case& c : cases) EXPECT_EQ(isGpuSource(c.text), c.gpu) << c.text;
}

// build fills a fresh builder, and api, fallback and trips go to findSourceSection unchanged.
struct SearchCase {
  const char* name;
  std::function<void(SourceBuilder&)> build;
  const char* api;
  bool fallback;
  bool trips;
  const char* expected;  // header line of the section found, or "none"
};

class SectionSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SectionSearch, FindsTheExpectedSection) {
  const SearchCase& c = GetParam();
  SourceBuilder builder;
  c.build(builder);
  SourceView text = builder.build();
  std::optional<SourceView> found = findSourceSection(text, c.api, c.fallback, c.trips);
  EXPECT_EQ(headerOf(found), c.expected);
  if (found) {
    // A view into the same bytes, reaching to the text's end.
    EXPECT_GE(found->data(), text.data());
    EXPECT_EQ(found->data() + found->size(), text.data() + text.size());
    // Sections start a multiple of four bytes from the text's start, the boundary that SPIR-V
    // words are padded to.
    EXPECT_EQ((found->data() - text.data()) % 4, 0);
  }
}

// The header becomes lead, then the builder's spirv=3, then tokens, as expected headers such as
// "// b spirv=3 trips=1" show.
void spirv(SourceBuilder& b, const char* lead, const char* tokens) {
  b.spirvSection(lead, tokens, kThreeWords);
}

// The rows fix the search rules: a trips request takes a trips=1 section of its api and otherwise
// the first plain one, a plain request passes over trips sections, an untagged section ends a
// search without fallback and is taken with fallback, the api must stand as a whole word, and the
// chain ends where the next section does not begin with "//".
const SearchCase kSearchCases[] = {
    {"spirv wants trips: the trips section",
     [](SourceBuilder& b) { spirv(b, "// a", ""); spirv(b, "// b", " trips=1"); }, "spirv", false,
     true, "// b spirv=3 trips=1"},
    {"spirv wants plain: the plain section",
     [](SourceBuilder& b) { spirv(b, "// a", ""); spirv(b, "// b", " trips=1"); }, "spirv", false,
     false, "// a spirv=3"},
    {"spirv wants plain over trips only: none",
     [](SourceBuilder& b) { spirv(b, "// b", " trips=1"); }, "spirv", false, false, "none"},
    {"spirv wants trips over plain only: the plain one",
     [](SourceBuilder& b) { spirv(b, "// a", ""); }, "spirv", false, true, "// a spirv=3"},
    {"spirv skips text versions",
     [](SourceBuilder& b) {
       b.textSection("// p ptx ", "code");
       spirv(b, "// a", "");
     },
     "spirv", false, false, "// a spirv=3"},
    {"ptx wants trips: the trips section",
     [](SourceBuilder& b) {
       b.textSection("// p ptx ", ".entry");
       b.textSection("// q ptx trips=1", ".entry");
       spirv(b, "// a", "");
     },
     "ptx", false, true, "// q ptx trips=1"},
    {"ptx wants plain: the first",
     [](SourceBuilder& b) {
       b.textSection("// p ptx ", ".entry");
       b.textSection("// q ptx trips=1", ".entry");
     },
     "ptx", false, false, "// p ptx "},
    {"ptx never looks past spirv",
     [](SourceBuilder& b) {
       // A SPIR-V section ends a ptx search even with fallback, so the ptx section after it is not
       // reached.
       spirv(b, "// a", "");
       b.textSection("// p ptx ", ".entry");
     },
     "ptx", true, false, "none"},
    {"ptx wants trips over plain then spirv: the plain one",
     [](SourceBuilder& b) {
       // A trips=1 on the SPIR-V section does not serve a ptx trips request, so the plain ptx
       // section before it is taken.
       b.textSection("// p ptx ", ".entry");
       spirv(b, "// a", " trips=1");
     },
     "ptx", false, true, "// p ptx "},
    {"ptx named at the end of the line",
     [](SourceBuilder& b) { b.textSection("// p ptx", ".entry"); }, "ptx", false, false,
     "// p ptx"},
    {"ptx skips msl and wgsl versions",
     [](SourceBuilder& b) {
       b.textSection("// m msl ", "kernel");
       b.textSection("// w wgsl ", "fn");
       b.textSection("// p ptx ", ".entry");
     },
     "ptx", false, false, "// p ptx "},
    {"ptx with fallback takes an untagged section",
     [](SourceBuilder& b) {
       b.textSection("// m msl ", "kernel");
       b.textSection("// plain text", ".entry");
     },
     "ptx", true, false, "// plain text"},
    {"ptx without fallback stops at an untagged section",
     [](SourceBuilder& b) {
       b.textSection("// plain text", ".entry");
       b.textSection("// p ptx ", ".entry");
     },
     "ptx", false, false, "none"},
    {"ptxas is not the word ptx",
     [](SourceBuilder& b) { b.textSection("// p ptxas", ".entry"); }, "ptx", true, false,
     "// p ptxas"},
    {"a word beginning sp is no spirv token in a ptx search",
     [](SourceBuilder& b) { b.textSection("// p ptx sparse ", ".entry"); }, "ptx", false, false,
     "// p ptx sparse "},
    {"a word beginning sp is no spirv token in a spirv search",
     [](SourceBuilder& b) {
       // sparse=1 is not read as a spirv= count, so this text section is skipped.
       b.textSection("// q sparse=1 ptx ", ".entry");
       spirv(b, "// a", "");
     },
     "spirv", false, false, "// a spirv=3"},
    {"chain ends where // does not follow",
     [](SourceBuilder& b) {
       b.textSection("// m msl ", "kernel");
       b.textSection("xx p ptx ", ".entry");
     },
     "ptx", false, false, "none"},
};

INSTANTIATE_TEST_SUITE_P(Table, SectionSearch, ::testing::ValuesIn(kSearchCases),
                         ot::testing::RowName());

// Neither the empty text, a CPU-only header, nor a text whose first bytes are not "//" (here a
// leading space) yields a section, even with fallback.
TEST(KernelSource, SearchRejectsCpuOnlyAndForeignTexts) {
  for (std::string_view text : {std::string_view(""), std::string_view("// otrun cpu size=8\n"),
                                std::string_view(" // p ptx \n")}) {
    EXPECT_EQ(findSourceSection(text, "ptx", true, false), std::nullopt) << text;
  }
}

// nextSpirvSection skips a SPIR-V section by its header's word count and returns what follows it.
TEST(KernelSource, NextSpirvSectionUsesTheLastCountAndStaysInside) {
  SourceBuilder builder;
  builder.spirvSection("// a", "", kThreeWords).textSection("// b");
  SourceView text = builder.build();
  std::optional<SourceView> next = nextSpirvSection(text);
  ASSERT_TRUE(next);
  EXPECT_EQ(headerLine(*next), "// b");
  EXPECT_EQ(std::vector<uint32_t>(spirvWords(text).begin(), spirvWords(text).end()), kThreeWords);

  // A SPIR-V section of three words followed by a section "// b".
  auto threeWordsThenB = [](std::string header) {
    header.push_back('\0');
    // For "// a spirv=3": 12 bytes plus the NUL make 13, rounded to 16; the words fill bytes 16 to
    // 28, "// b" starts at 28 and the text ends at 33.
    header.resize((header.size() + 3) & ~size_t{3}, '\0');
    header.append(12, 'w');
    return header + std::string("// b\0", 5);
  };
  // From 16, a count of 4 ends at 32, inside "// b", and a count of 5 ends at 36, past the 33
  // bytes; the huge count times four bytes wraps to 4 in 64 bits, and still no section may be
  // found.
  struct Case {
    const char* name;
    const char* header;
    bool found;
  } const cases[] = {
      {"last count wins", "// a spirv=9 spirv=3", true},
      {"zero words", "// a spirv=0", false},
      {"more words than before the next section", "// a spirv=4", false},
      {"more words than the text", "// a spirv=5", false},
      {"a count past any length", "// a spirv=4611686018427387905", false},
      {"no count", "// a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SourceView> found =
        nextSpirvSection(examples::keepSourceText(threeWordsThenB(c.header)));
    EXPECT_EQ(headerOf(found), c.found ? "// b" : "none");
  }
}

TEST(KernelSource, SourceTextLength) {
  // A 56-byte SPIR-V section: a 41-byte header, its NUL and padding to 44, then 12 bytes of words.
  std::string spirvAt41 = "// a spirv=3";
  spirvAt41.append(41 - spirvAt41.size(), 'x');
  spirvAt41.append(3, '\0');  // NUL at 41, padding to 44
  spirvAt41.append(12, 'w');
  // A text section runs through its NUL, padding joins it to the next section only when that one
  // starts with "//", a text without a NUL runs to its end, and the first SPIR-V section ends the
  // length. A count past the text or overflowing gives the whole text. "sp" with "=" five bytes on
  // counts even without a blank: "//xsp123=1" is one word, 12 + 4 = 16.
  struct Case {
    const char* name;
    std::string text;
    uint32_t length;
  } const cases[] = {
      {"empty", "", 0},
      {"one text section", std::string("// abc\ncode\0", 12), 12},
      {"two text sections", std::string("// abc\0\0// de\0", 14), 14},
      {"next bytes not //", std::string("// abc\0\0/x\0", 11), 7},
      {"no NUL at all", "// abc", 6},
      {"spirv with its NUL at 41", spirvAt41, 56},
      {"spirv ends the length even when sections follow", spirvAt41 + std::string("// z\0", 5),
       56},
      {"text then spirv", std::string("// t\0\0\0\0", 8) + spirvAt41, 64},
      {"sp and = five bytes on, without a space", std::string("//xsp123=1\0\0wwww", 16), 16},
      {"word count past the text", std::string("// spirv=9\0\0wwww", 16), 16},
      {"word count that overflows",
       std::string("// spirv=9999999999999999999999\0\0", 33), 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sourceTextLength(examples::keepSourceText(c.text)), c.length);
  }
}

// The first pairs= on the first line, after a blank, gives the byte after "=" minus '0' with no
// digit check, so a newline or NUL there gives a far-off value. -1 means no pairs= on that line, a
// NUL ending the line first, or nothing at all after "=".
TEST(KernelSource, PairsParity) {
  struct Case {
    std::string_view text;
    int32_t parity;
  } const cases[] = {
      {"// otrun cpu pairs=1\n", 1},
      {"// otrun cpu pairs=0 pairs=1", 0},
      {"// otrun cpu\n// pairs=1\n", -1},
      {"", -1},
      {"// pairs=", -1},
      {"// pairs=\n1", '\n' - '0'},
      {std::string_view("// pairs=\0", 10), -'0'},
      {"//pairs=1", -1},
      {"// pairs=!", '!' - '0'},
      {"// pairs=x", 'x' - '0'},
      {std::string_view("// a\0 pairs=1", 13), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(pairsParity(c.text), c.parity) << c.text;
}

// trips= counts only on the header line, which a newline or NUL ends; a bare "trips" does not
// count.
TEST(KernelSource, HeaderHasTripsReadsOnlyTheHeaderLine) {
  EXPECT_TRUE(headerHasTrips("// a trips=1\ncode"));
  EXPECT_FALSE(headerHasTrips("// a\n trips=1"));
  EXPECT_FALSE(headerHasTrips(std::string_view("// a\0 trips=1", 13)));
  EXPECT_FALSE(headerHasTrips("// a trips"));
}

// Unsetting after each test keeps a forced variant from reaching later tests.
class VariantChoice : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("OT_PAR_VARIANT"); }
};

// Unset, ptx takes trips and spirv takes it only for devices named like the V3D and upper-case
// NVIDIA rows. llvmpipe, an unknown device and msl on NVIDIA stay plain. Only the exact words
// "trips" and "plain" override this.
TEST_F(VariantChoice, VendorAndEnvironment) {
  struct Case {
    const char* variant;  // OT_PAR_VARIANT, or null for unset
    const char* api;
    std::optional<std::string_view> device;
    bool trips;
  } const cases[] = {
      {nullptr, "ptx", std::nullopt, true},
      {nullptr, "spirv", std::nullopt, false},
      {nullptr, "spirv", "llvmpipe (LLVM 15.0.6, 256 bits)", false},
      {nullptr, "spirv", "V3D 4.2", true},
      {nullptr, "spirv", "NVIDIA GeForce", true},
      {nullptr, "spirv", "nvidia geforce", false},
      {nullptr, "msl", "NVIDIA", false},
      {"trips", "spirv", std::nullopt, true},
      {"plain", "ptx", std::nullopt, false},
      {"Trips", "spirv", std::nullopt, false},
      {"Plain", "ptx", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant ? c.variant : "unset") + " " + c.api);
    if (c.variant) {
      setenv("OT_PAR_VARIANT", c.variant, 1);
    } else {
      unsetenv("OT_PAR_VARIANT");
    }
    EXPECT_EQ(useTripsVariant(c.api, c.device), c.trips);
  }
}

// The device name picks the variant, llvmpipe the plain a and V3D the trips b, until
// OT_PAR_VARIANT=plain forces a.
TEST_F(VariantChoice, PickVariantSectionFollowsTheChoice) {
  SourceBuilder builder;
  spirv(builder, "// a", "");
  spirv(builder, "// b", " trips=1");
  SourceView text = builder.build();
  EXPECT_EQ(headerOf(pickVariantSection(text, "spirv", false, "llvmpipe")), "// a spirv=3");
  EXPECT_EQ(headerOf(pickVariantSection(text, "spirv", false, "V3D")), "// b spirv=3 trips=1");
  setenv("OT_PAR_VARIANT", "plain", 1);
  EXPECT_EQ(headerOf(pickVariantSection(text, "spirv", false, "V3D")), "// a spirv=3");
}

// Every walk over every prefix of a valid chain stays inside the prefix: each
// prefix is copied to a buffer of exactly its size, so AddressSanitizer sees
// any read past it.
TEST(KernelSource, EveryPrefixStaysInside) {
  SourceBuilder builder;
  builder.textSection("// p ptx pairs=1", ".entry");
  builder.textSection("// q ptx trips=1", ".entry");
  spirv(builder, "// a", " size=48");
  const size_t chainLength = builder.bytes().size();  // a SPIR-V section ends the length
  spirv(builder, "// b", " trips=1");
  const std::string& full = builder.bytes();
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    auto copy = std::make_unique<char[]>(n == 0 ? 1 : n);
    std::memcpy(copy.get(), full.data(), n);
    SourceView text(copy.get(), n);
    // The chain length stays inside the prefix wherever it is cut.
    EXPECT_LE(sourceTextLength(text), n);
    for (const char* api : {"ptx", "spirv"}) {
      for (bool trips : {false, true}) {
        std::optional<SourceView> found = findSourceSection(text, api, true, trips);
        if (found) {
          EXPECT_LE(found->data() + found->size(), text.data() + n);
        }
      }
    }
    // Results are ignored; these calls only have to read inside the buffer.
    pairsParity(text);
    nextSpirvSection(text);
  }
  // Sections after the first SPIR-V one are not counted, so "// b", added after chainLength was
  // taken, is left out.
  EXPECT_EQ(sourceTextLength(full), chainLength);
}

}  // namespace
}  // namespace ot
