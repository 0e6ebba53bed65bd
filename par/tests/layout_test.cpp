/*
 * Checks how a header line and a block become a ParLayout: buildLayout walks the header's tokens,
 * checks them against the block's arrays, globals and argument record in a fixed order, and either
 * returns the layout or, with OT_PAR_REPORT set, prints the first failing reason. FakeBlock
 * supplies arrays and globals that point into the host buffers here, with their addresses written
 * into the record. Further tests cover the token walk alone, launch geometry for a range, the cost
 * model, slicedBytesPerItem and merging reduction partials into a real example block.
 */
#include "par/layout.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/testing/case_name.h"
#include "par/examples/sum.h"
#include "par/layout_parser.h"
#include "par/tests/fake_block.h"
#include "runtime/testing/capture_stdout.h"

namespace ot {
namespace {

using testing::FakeBlock;

// Host memory the fake block's arrays and globals point at.
alignas(8) char gArray0[8000];
alignas(8) char gArray1[9000];
// The 32 bytes that the global coeffs claims in standardBlock.
alignas(8) char gCoeffs[32];

// The host address as the 64-bit number that the record stores and globals list.
uint64_t address(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Array 0 (4000 of its 8000 bytes, read only) at record byte 24, array 1 (8000) at
// byte 32, the global "coeffs" (32 bytes, read only).
FakeBlock standardBlock() {
  FakeBlock block;
  // Array 0 is 4000 bytes and read-only, and array 1 is 8000 bytes and writable; the third field
  // is off for both.
  block.arrays[0] = {4000, true, false};
  block.arrays[1] = {8000, false, false};
  // The record holds each array's address at the offset the buf= tokens name, 24 and 32 here.
  block.put(24, address(gArray0));
  block.put(32, address(gArray1));
  block.globals["coeffs"] = {address(gCoeffs), 32, true, false};
  return block;
}

// Sets OT_PAR_REPORT so that buildLayout prints refusals and cost lines, and clears it after each
// test.
class ReportingTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("OT_PAR_REPORT", "1", 1); }
  void TearDown() override { unsetenv("OT_PAR_REPORT"); }
};

// setup alters the standard block before building; lo, hi, rangeLo and rangeHi go to buildLayout
// and default to the range [0, 1000).
struct ReasonCase {
  const char* name;
  std::string header;
  std::function<void(FakeBlock&)> setup;
  const char* reason;  // "" when the block is taken
  int64_t lo = 0, hi = 1000, rangeLo = 0, rangeHi = 1000;
};

class LayoutReasons : public ReportingTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(LayoutReasons, ReportsTheFirstFailingReason) {
  const ReasonCase& c = GetParam();
  FakeBlock block = standardBlock();
  if (c.setup) c.setup(block);
  ot::testing::CaptureStdout capture;
  std::optional<ParLayout> layout = buildLayout(block, c.header, c.lo, c.hi, c.rangeLo, c.rangeHi);
  std::string out = capture.finish();
  const std::string prefix = "par: a block stays on the CPU: ";
  // An empty reason means a layout is taken and no refusal is printed; otherwise stdout must hold
  // exactly one line, so only the first failing check is reported.
  if (*c.reason == '\0') {
    EXPECT_TRUE(layout.has_value());
    EXPECT_EQ(out.find(prefix), std::string::npos) << out;
  } else {
    EXPECT_FALSE(layout.has_value());
    EXPECT_EQ(out, prefix + c.reason + "\n");
  }
}

// A bare "//" or a size=0 record count as no header, even when a buf token follows.
const char* const kNoHeader = "its GPU version has no header";
// Either an unknown name or a known global of zero bytes; with no size= token the unknown name is
// reported as the walk reads it.
const char* const kGlobal = "it uses a global the block cannot locate";
const char* const kGlobalElement = "it uses a global whose elements have no size";
// size=65 over the standard 64-byte record, or any size when the block cannot tell its record
// length.
const char* const kRecordLarger = "its GPU version's argument record is larger than the block's";
// buf=60 with size=64 puts the 8-byte address at bytes 60 to 68; red=60:8 also ends at 68, while
// red=56:8 ends at exactly 64 and is taken. An fpr number read at 62 needs bytes up to 66, and
// offsets of 2^64-1 wrap.
const char* const kOutside = "its GPU version places a field outside the argument record";
// red=40:8:4 places partials 4 bytes apart for an 8-byte value; a stride of 0 or one that wraps
// negative fails too, and 8 passes.
const char* const kStride = "it uses a reduction whose partials are shorter than its value";
// The third buf number is the element size: 0 fails, and 2^64-4 counts as negative.
const char* const kElement = "it uses an array whose elements have no size";
// With describeArrays, buf must name a described id at its described offset; id 2^32 matches none
// because its high bits count, yet a block that describes nothing takes it.
const char* const kUndescribed = "it uses an array the block does not describe";
// Array 2 is not among the standard block's arrays, so its size must come from a whole= after its
// buf token, sized by its footprint, or from an fpr read out of the record; a described block does
// not take whole= as a size.
const char* const kUnknownSize = "it uses an array whose size is not known";
// fp=0:1:0:2 over [0, 1000) reaches 1001 four-byte elements, 4004 bytes against array 0's 4000;
// fp=0:1:0:1 reaches 1000, exactly 4000, and is taken.
const char* const kShorter = "it uses an array shorter than the elements the loop reaches";
// Array 1 pointed at array 0's memory fails while array 1 is writable, as does a global 16 bytes
// inside written array 1; two read-only arrays may share.
const char* const kOverlap = "two of its arrays share memory on the device and one is written";
// Overflow in a footprint stride of INT64_MAX, in an element size of 2^62 times the reach, or in
// the length of a range from INT64_MIN.
const char* const kOverflow = "its GPU version's figures overflow";
// The block's accepts check sees the finished layout after all other checks pass.
const char* const kNotAsDescribed = "its GPU version does not match the block's description";

// The block describes ids 0, 1 and 2 at record offsets 24, 32 and 40.
void describeArrays(FakeBlock& block) { block.described = {{{0, 24}, {1, 32}, {2, 40}}}; }

// Each row builds one header against the standard block. The rows named "comes before" fix the
// check order: record length, then fields outside the record, then reduction strides, then element
// sizes. The last two rows show that the walk stops at a newline or NUL, so the out-of-record buf
// after it is not read.
const ReasonCase kReasonCases[] = {
    {"only //", "//", nullptr, kNoHeader},
    {"size 0", "// size=0 buf=24:0:4", nullptr, kNoHeader},
    {"unknown global, reported while walking", "// glob=missing:8", nullptr, kGlobal},
    {"global of no bytes", "// size=64 glob=tiny:4",
     [](FakeBlock& b) { b.globals["tiny"] = {address(gCoeffs), 0}; }, kGlobal},
    {"global elements of size 0", "// size=64 glob=coeffs:0", nullptr, kGlobalElement},
    {"record larger than the block's", "// size=65", nullptr, kRecordLarger},
    {"record length the block cannot tell", "// size=8",
     [](FakeBlock& b) { b.knowsRecordLength = false; }, kRecordLarger},
    {"record larger comes before a zero element", "// size=65 buf=24:0:0", nullptr,
     kRecordLarger},
    {"array pointer past the record", "// size=64 buf=60:0:4", nullptr, kOutside},
    {"array pointer offset wrapping negative", "// size=64 buf=18446744073709551615:0:4", nullptr,
     kOutside},
    {"reduction past the record", "// size=64 red=60:8", nullptr, kOutside},
    {"reduction ending at the record's end", "// size=64 red=56:8", nullptr, ""},
    {"row footprint read past the record", "// size=64 buf=24:0:4 fpr=0:62:0", nullptr,
     kOutside},
    {"row footprint offset overflowing", "// size=64 buf=24:0:4 fpr=0:18446744073709551615:0",
     nullptr, kOutside},
    {"row footprint of an id not in use reads nothing", "// size=64 buf=24:0:4 fpr=5:1000:0",
     nullptr, ""},
    {"outside comes before a zero element", "// size=64 buf=24:0:0 red=64:1", nullptr, kOutside},
    {"reduction partials closer than the value", "// size=64 red=40:8:4", nullptr, kStride},
    {"reduction partials with no room", "// size=64 red=40:8:0 devlast", nullptr, kStride},
    {"reduction stride wrapping negative", "// size=64 red=40:8:18446744073709551608", nullptr,
     kStride},
    {"reduction partials as long as the value", "// size=64 red=40:8:8", nullptr, ""},
    {"a short stride comes before a zero element", "// size=64 buf=24:0:0 red=40:8:4", nullptr,
     kStride},
    {"array elements of size 0", "// size=64 buf=24:0:0", nullptr, kElement},
    {"array element size wrapping negative", "// size=64 buf=24:0:18446744073709551612", nullptr,
     kElement},
    {"array size not known", "// size=64 buf=40:2:4 fp=2:1:0:1", nullptr, kUnknownSize},
    {"whole= sizes it from the footprint", "// size=64 buf=40:2:4 fp=2:1:0:1 whole=2", nullptr,
     ""},
    {"whole= before the array marks nothing", "// size=64 whole=2 buf=40:2:4 fp=2:1:0:1",
     nullptr, kUnknownSize},
    {"record footprint sizes a whole array", "// size=64 buf=40:2:4 whole=2 fpr=2:56:60",
     [](FakeBlock& b) {
       // fpr=2:56:60 reads its two numbers, 10 and 3, from these offsets, which sizes array 2
       // marked whole.
       b.put<uint32_t>(56, 10);
       b.put<uint32_t>(60, 3);
     },
     ""},
    {"array shorter than the loop reaches", "// size=64 buf=24:0:4 fp=0:1:0:2", nullptr,
     kShorter},
    {"footprint that fits exactly", "// size=64 buf=24:0:4 fp=0:1:0:1", nullptr, ""},
    {"arrays that overlap, one written", "// size=64 buf=24:0:4 buf=32:1:4",
     [](FakeBlock& b) { b.put(32, address(gArray0)); }, kOverlap},
    {"read-only arrays may share", "// size=64 buf=24:0:4 buf=32:1:4",
     [](FakeBlock& b) {
       b.put(32, address(gArray0));
       // With both read-only, the shared memory is allowed.
       b.arrays[1].readOnly = true;
     },
     ""},
    {"global inside a written array", "// size=64 buf=32:1:4 glob=inside:4",
     [](FakeBlock& b) { b.globals["inside"] = {address(gArray1 + 16), 8}; }, kOverlap},
    {"footprint stride overflowing", "// size=64 buf=24:0:4 fp=0:9223372036854775807:0:1",
     nullptr, kOverflow},
    {"element size times reach overflowing",
     "// size=64 buf=24:0:4611686018427387904 fp=0:1:0:1", nullptr, kOverflow},
    {"range length overflowing", "// size=64", nullptr, kOverflow, INT64_MIN, 1, 0, 1},
    {"described array at its described offset", "// size=64 buf=24:0:4 buf=32:1:4",
     describeArrays, ""},
    {"described id at another offset", "// size=64 buf=40:0:4", describeArrays, kUndescribed},
    {"id the block did not describe", "// size=64 buf=48:7:4 whole=7 fp=7:1:0:1",
     describeArrays, kUndescribed},
    {"described id named with more than 32 bits", "// size=64 buf=24:4294967296:4",
     describeArrays, kUndescribed},
    {"the same id for a block that describes nothing", "// size=64 buf=24:4294967296:4", nullptr,
     ""},
    {"whole= does not size a described array", "// size=64 buf=40:2:4 fp=2:1:0:1 whole=2",
     describeArrays, kUnknownSize},
    {"the block refuses the finished layout", "// size=64 buf=24:0:4 buf=32:1:4",
     [](FakeBlock& b) {
       // Refuses exactly the two-array layout that the header yields.
       b.accepts = [](const ParLayout& l) { return l.arrayCount != 2; };
     },
     kNotAsDescribed},
    {"the block accepts the finished layout", "// size=64 buf=24:0:4",
     [](FakeBlock& b) {
       // Passes only when the finished layout has one array of 4000 bytes.
       b.accepts = [](const ParLayout& l) { return l.arrayCount == 1 && l.arrayBytes[0] == 4000; };
     },
     ""},
    {"tokens after the line's end are not read", "// size=64\n buf=60:0:4", nullptr, ""},
    {"tokens after a NUL are not read", std::string("// size=64\0 buf=60:0:4", 22), nullptr, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, LayoutReasons, ::testing::ValuesIn(kReasonCases),
                         ot::testing::RowName());

// Unset by hand, since no fixture clears it; refusals then stay silent while both calls still
// return no layout.
TEST(LayoutReasonsQuiet, NothingIsWrittenWithoutReport) {
  unsetenv("OT_PAR_REPORT");
  FakeBlock block = standardBlock();
  ot::testing::CaptureStdout capture;
  EXPECT_FALSE(buildLayout(block, "//", 0, 10, 0, 10));
  EXPECT_FALSE(buildLayout(block, "// size=64 buf=24:0:0", 0, 10, 0, 10));
  EXPECT_EQ(capture.finish(), "");
}

// The parser's own model header, with most tokens.
constexpr const char* kFullHeader =
    "// otrun spirv=0 size=64 buf=24:0:4 buf=32:1:4 whole=1 fp=0:1:0:1 fp=1:2:-1:3 "
    "glob=coeffs:8 gfp=coeffs:0:0:4 red=40:8 red=48:4:16 fpr=1:56:60 arr=1:2:0 "
    "merge=0,3,40 ops=12 loop devred devlast goff byval pairs=0";

TEST(Layout, FullHeaderFillsEveryField) {
  FakeBlock block = standardBlock();
  // Array 1 grows to 9000 bytes, kept whole because its footprint begins at -1.
  block.arrays[1].bytes = 9000;
  // fpr=1:56:60 reads 7 from offset 56 as the row divisor and 11 from offset 60 as the row
  // elements.
  block.put<uint32_t>(56, 7);
  block.put<uint32_t>(60, 11);
  std::optional<ParLayout> made = buildLayout(block, kFullHeader, 0, 1000, 0, 1000);
  ASSERT_TRUE(made);
  const ParLayout& l = *made;
  EXPECT_EQ(l.argsSize, 64);
  ASSERT_EQ(l.arrayCount, 2u);
  EXPECT_EQ(l.arrayPtrOffset[0], 24);
  EXPECT_EQ(l.arrayPtrOffset[1], 32);
  EXPECT_EQ(l.arrayId[1], 1);
  EXPECT_EQ(l.arrayElemSize[0], 4);
  EXPECT_EQ(l.arrayBytes[0], 4000);  // trimmed to [0, 1000): 1000 elements
  EXPECT_EQ(l.arrayBytes[1], 9000);  // first element -1: no trim
  EXPECT_TRUE(l.arrayReadOnly[0]);
  EXPECT_FALSE(l.arrayReadOnly[1]);
  EXPECT_FALSE(l.arrayWhole[0]);
  EXPECT_TRUE(l.arrayWhole[1]);
  EXPECT_TRUE(l.arrayHasFootprint[1]);
  EXPECT_EQ(l.arrayStride[1], 2);
  EXPECT_EQ(l.arrayBegin[1], -1);
  EXPECT_EQ(l.arrayEnd[1], 3);
  EXPECT_EQ(l.arrayRowDivisor[1], 7u);
  EXPECT_EQ(l.arrayRowElements[1], 11u);
  ASSERT_EQ(l.globalCount, 1u);
  EXPECT_EQ(l.globalName[0], "coeffs");
  EXPECT_EQ(l.globalAddress[0], address(gCoeffs));
  EXPECT_EQ(l.globalBytes[0], 32);
  EXPECT_EQ(l.globalElemSize[0], 8);
  EXPECT_TRUE(l.globalReadOnly[0]);
  EXPECT_TRUE(l.globalHasFootprint[0]);
  EXPECT_EQ(l.globalEnd[0], 4);
  ASSERT_EQ(l.reductionCount, 2u);
  EXPECT_EQ(l.reductionOffset[1], 48);
  EXPECT_EQ(l.reductionSize[1], 4);
  EXPECT_EQ(l.reductionStride[0], 8);
  EXPECT_EQ(l.reductionStride[1], 16);
  EXPECT_EQ(l.arrCount, 1u);
  EXPECT_EQ(l.arrFirst[0], 1);
  EXPECT_EQ(l.arrSecond[0], 2);
  EXPECT_FALSE(l.arrFlag);
  // merge=0,3,40 sets bits 0 and 3, which is 0b1001; 40 lies past the mask's 32 bits and is
  // dropped.
  EXPECT_EQ(l.mergeMask, 0b1001u);
  EXPECT_EQ(l.ops, 12);
  // pairs=0 still sets pairs, because the token's presence counts and not its value.
  EXPECT_TRUE(l.loop && l.devred && l.devlast && l.goff && l.byval && l.pairs);
  EXPECT_EQ(l.rangeLo, 0);
  EXPECT_EQ(l.rangeHi, 1000);
  // 1000 items, one per thread made even by pairs: 500 threads, 2 groups.
  EXPECT_EQ(l.itemsPerThread, 2);
  EXPECT_EQ(l.threads, 500);
  EXPECT_EQ(l.groups, 2);
  // With devred and devlast, the partials fold to a single set.
  EXPECT_EQ(l.partialSets, 1);
  EXPECT_EQ(l.describe(),
            "<ParLayout>(64, 2, 0, 1000, 1, 2, 1000, 2, 500, 1, 2, 1, 1, 1, 1, 12, 1, 9, 0, 0, 1, "
            "1)");
}

// Every prefix of the model header, and every one-byte change of it to a
// separator, a digit, a sign or a line end, parses inside its bytes (each
// header is copied to a buffer of exactly its size for AddressSanitizer)
// and any layout it yields keeps its fields inside the record.
TEST(Layout, PrefixesAndMutationsOfTheModelHeaderStayInside) {
  const std::string full = kFullHeader;
  std::vector<std::string> headers;
  for (size_t n = 0; n <= full.size(); ++n) headers.push_back(full.substr(0, n));
  for (size_t at = 0; at < full.size(); ++at) {
    for (char c : {':', ',', '\n', '\0', '9', '-', ' ', '='}) {
      std::string changed = full;
      changed[at] = c;
      headers.push_back(changed);
    }
  }
  size_t taken = 0;
  for (const std::string& header : headers) {
    FakeBlock block = standardBlock();
    block.arrays[1].bytes = 9000;
    auto copy = std::make_unique<char[]>(header.size() + 1);
    std::memcpy(copy.get(), header.data(), header.size());
    std::optional<ParLayout> l =
        buildLayout(block, SourceView(copy.get(), header.size()), 0, 1000, 0, 1000);
    // Refused headers are expected; only layouts that are taken must keep their fields inside.
    if (!l) continue;
    ++taken;
    ASSERT_LE(l->argsSize, 64) << header;
    for (uint32_t a = 0; a < l->arrayCount; ++a) {
      // Each array's 8-byte address fits in the record, and no element size is below 1.
      EXPECT_LE(l->arrayPtrOffset[a] + 8, l->argsSize) << header;
      EXPECT_GE(l->arrayElemSize[a], 1) << header;
    }
    for (uint32_t r = 0; r < l->reductionCount; ++r) {
      EXPECT_LE(l->reductionOffset[r] + l->reductionSize[r], l->argsSize) << header;
    }
  }
  EXPECT_GT(taken, full.size() / 2);  // most changes leave a usable header
}

struct TokenCase {
  const char* name;
  std::string header;
  // Picks the one number of the walked layout that a row checks.
  int64_t (*field)(const ParLayout&);
  int64_t expected;
};

// Each token brings its own leading blank, so "//" plus tokens forms a header.
std::string repeat(const std::string& token, int times) {
  std::string out = "//";
  for (int k = 0; k < times; ++k) out += token;
  return out;
}

// Seventy bytes, more than the 63 a global name keeps.
const std::string kLongName(70, 'g');

class HeaderTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(HeaderTokens, WalkReadsTheToken) {
  const TokenCase& c = GetParam();
  FakeBlock block = standardBlock();
  // Registers the long name as a global so that the glob= rows find it.
  block.globals[kLongName] = {address(gCoeffs), 32};
  // Only the walk runs, so rows see fields as read even where buildLayout refuses, such as an
  // element size of 0.
  HeaderWalk walk = walkHeaderLine(block, headerLine(c.header));
  EXPECT_EQ(c.field(walk.layout), c.expected);
}

// merge=0,3,40,31 keeps bits 0, 3 and 31, which is 0x80000009. The signed footprint packs stride
// -2, begin -1 and end 3 as -200 - 10 + 3. A cut-short buf=24: leaves one array of element size 0,
// and a seventeenth buf, red or arr token is dropped. goff and pairs need a blank before them,
// while size= is found inside a word.
const TokenCase kTokenCases[] = {
    {"size with any two bytes", "// siZe=64", [](const ParLayout& l) { return l.argsSize; }, 64},
    {"size inside a word", "// xsize=64y", [](const ParLayout& l) { return l.argsSize; }, 64},
    {"size without digits", "// size=", [](const ParLayout& l) { return l.argsSize; }, 0},
    {"sixteen arrays at most", repeat(" buf=24:0:4", 17),
     [](const ParLayout& l) { return int64_t{l.arrayCount}; }, 16},
    {"sixteen reductions at most", repeat(" red=8:8", 17),
     [](const ParLayout& l) { return int64_t{l.reductionCount}; }, 16},
    {"sixteen arr tokens at most", repeat(" arr=1:2:0", 17),
     [](const ParLayout& l) { return int64_t{l.arrCount}; }, 16},
    {"reduction stride defaults to its size", "// red=8:4",
     [](const ParLayout& l) { return l.reductionStride[0]; }, 4},
    {"reduction stride given", "// red=8:4:16",
     [](const ParLayout& l) { return l.reductionStride[0]; }, 16},
    {"merge bits below 32", "// merge=0,3,40,31",
     [](const ParLayout& l) { return int64_t{l.mergeMask}; }, 0x80000009},
    {"goff needs its blank", "// xgoff", [](const ParLayout& l) { return int64_t{l.goff}; }, 0},
    {"goff", "// devred goff", [](const ParLayout& l) { return int64_t{l.goff}; }, 1},
    {"pairs needs its blank", "//pairs=0", [](const ParLayout& l) { return int64_t{l.pairs}; },
     0},
    {"pairs", "// pairs=0", [](const ParLayout& l) { return int64_t{l.pairs}; }, 1},
    {"arr third number sets the flag", "// arr=1:2:3",
     [](const ParLayout& l) { return int64_t{l.arrFlag}; }, 1},
    {"signed footprint", "// buf=24:0:4 fp=0:-2:-1:3",
     [](const ParLayout& l) { return l.arrayStride[0] * 100 + l.arrayBegin[0] * 10 + l.arrayEnd[0]; },
     -200 - 10 + 3},
    {"footprint of another id", "// buf=24:0:4 fp=1:2:0:1",
     [](const ParLayout& l) { return int64_t{l.arrayHasFootprint[0]}; }, 0},
    {"array token cut short", "// buf=24:",
     [](const ParLayout& l) { return l.arrayElemSize[0] * 100 + l.arrayCount; }, 1},
    {"tokens after the line are not read", "// size=64\nops=3",
     [](const ParLayout& l) { return l.ops; }, 0},
    {"global name stops at the line's end", "// glob=coeffs\n:8",
     [](const ParLayout& l) { return int64_t{l.globalName[0] == "coeffs"}; }, 1},
    {"long global name cut to 63", "// glob=" + kLongName + ":8",
     [](const ParLayout& l) { return int64_t(l.globalName[0].size()); }, 63},
    {"gfp naming a long global in full matches nothing",
     "// glob=" + kLongName + ":8 gfp=" + kLongName + ":1:0:1",
     [](const ParLayout& l) { return int64_t{l.globalHasFootprint[0]}; }, 0},
    {"gfp naming the stored name matches",
     "// glob=" + kLongName + ":8 gfp=" + kLongName.substr(0, 63) + ":1:0:1",
     [](const ParLayout& l) { return int64_t{l.globalHasFootprint[0]}; }, 1},
    {"flags", "// loop byval devred devlast",
     [](const ParLayout& l) { return int64_t{l.loop + l.byval + l.devred + l.devlast}; }, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, HeaderTokens, ::testing::ValuesIn(kTokenCases),
                         ot::testing::RowName());

struct GeometryCase {
  const char* name;
  void (*setup)(ParLayout&);
  int64_t lo, hi;
  int64_t itemsPerThread, threads, groups, partialSets;
};

class LaunchGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(LaunchGeometry, CapsThreads) {
  const GeometryCase& c = GetParam();
  ParLayout l;
  l.argsSize = 64;
  if (c.setup) c.setup(l);
  ASSERT_TRUE(setLaunchGeometry(l, c.lo, c.hi));
  // items keeps hi - lo as given, -2 in the inverted row, while threads, groups and partial sets
  // are 0 there.
  EXPECT_EQ(l.items, c.hi - c.lo);
  EXPECT_EQ(l.itemsPerThread, c.itemsPerThread);
  EXPECT_EQ(l.threads, c.threads);
  EXPECT_EQ(l.groups, c.groups);
  EXPECT_EQ(l.partialSets, c.partialSets);
}

// One reduction merged on the host, with devred off.
void oneReduction(ParLayout& l) { l.reductionCount = 1; }

// devred puts 1000 threads in groups of 256, ceil(1000/256) = 4, and devlast folds the partials to
// one set. A host reduction over 5000000 items takes 77 per thread, ceil(5000000/77) = 64936
// threads. A threadCap of 1000 gives 5000 items each. Groups equal threads in every row without
// devred.
const GeometryCase kGeometryCases[] = {
    {"plain 1000", nullptr, 0, 1000, 1, 1000, 1000, 1000},
    {"devred groups of 256", [](ParLayout& l) { l.devred = true; }, 0, 1000, 1, 1000, 4, 4},
    {"devred and devlast", [](ParLayout& l) { l.devred = l.devlast = true; }, 0, 1000, 1, 1000, 4,
     1},
    {"5M items, no reductions", nullptr, 0, 5000000, 2, 2500000, 2500000, 2500000},
    {"5M items, host reduction", oneReduction, 0, 5000000, 77, 64936, 64936, 64936},
    {"host reduction with pairs",
     [](ParLayout& l) {
       // pairs makes the 77 items per thread even, 78, so ceil(5000000/78) = 64103 threads.
       l.reductionCount = 1;
       l.pairs = true;
     },
     0, 5000000, 78, 64103, 64103, 64103},
    {"arr flag", [](ParLayout& l) { l.arrFlag = true; }, 0, 5000000, 20, 250000, 250000, 250000},
    {"thread cap below the cap", [](ParLayout& l) { l.threadCap = 1000; }, 0, 5000000, 5000, 1000,
     1000, 1000},
    {"thread cap above the cap, no loop", [](ParLayout& l) { l.threadCap = 10000000; }, 0,
     5000000, 2, 2500000, 2500000, 2500000},
    {"thread cap above the cap, loop",
     [](ParLayout& l) {
       // With loop, a cap above the item count gives each thread one item.
       l.threadCap = 10000000;
       l.loop = true;
     },
     0, 5000000, 1, 5000000, 5000000, 5000000},
    {"capped loop with devred and goff: one item per thread",
     [](ParLayout& l) {
       // Here the cap of 1000 does not bind: 5000000 threads of one item each, in
       // ceil(5000000/256) = 19532 groups.
       l.threadCap = 1000;
       l.loop = l.devred = l.goff = true;
     },
     0, 5000000, 1, 5000000, 19532, 19532},
    {"capped loop with a host reduction",
     [](ParLayout& l) {
       // With a host reduction the capped loop keeps the cap: 1000 threads of 5000 items.
       l.threadCap = 1000;
       l.loop = true;
       l.reductionCount = 1;
     },
     0, 5000000, 5000, 1000, 1000, 1000},
    {"offset range", nullptr, 1000, 1010, 1, 10, 10, 10},
    {"empty range", nullptr, 7, 7, 1, 0, 0, 0},
    {"inverted range launches nothing", nullptr, 9, 7, 1, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, LaunchGeometry, ::testing::ValuesIn(kGeometryCases),
                         ot::testing::RowName());

TEST(LaunchGeometryOverflow, RangeThatDoesNotFitIsRefused) {
  ParLayout l;
  // 2^64 - 1 items do not fit in an int64, so no geometry is set and threads stay 0.
  EXPECT_FALSE(setLaunchGeometry(l, INT64_MIN, INT64_MAX));
  EXPECT_EQ(l.threads, 0);
  // One thread with loop gets all INT64_MAX items, and pairs would have to round that odd count up
  // past the int64 range.
  l.pairs = true;
  l.threadCap = 1;
  l.loop = true;
  EXPECT_FALSE(setLaunchGeometry(l, 0, INT64_MAX));  // odd INT64_MAX items per thread
}

TEST_F(ReportingTest, WrittenWholeAndCostLines) {
  FakeBlock block = standardBlock();
  // Array 0 grows to 8000 bytes so that its 2000 elements fit the range.
  block.arrays[0].bytes = 8000;
  // Write-only, with an fp that covers all 2000 four-byte elements, array 1 is marked written
  // whole; read-only array 0 is not.
  block.arrays[1].writeOnly = true;
  ot::testing::CaptureStdout capture;
  std::optional<ParLayout> l =
      buildLayout(block, "// size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 ops=2", 0,
                  2000, 0, 2000);
  std::string out = capture.finish();
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->arrayWrittenWhole[0]);
  EXPECT_TRUE(l->arrayWrittenWhole[1]);
  EXPECT_EQ(out,
            "par: 8000 bytes written whole on the device, not sent\n"
            "par: fake: cost ops=2 loop=0 bytes/item=12 -> bandwidth-bound\n");
}

// A daemon's block is named by its program, at any length.
class LongNameBlock : public FakeBlock {
 public:
  // A 600-byte name that the cost line must carry uncut.
  std::string name = std::string(600, 'n');
  std::string_view blockName() const override { return name; }
};

TEST_F(ReportingTest, CostLineKeepsALongNameWhole) {
  LongNameBlock block;
  ot::testing::CaptureStdout capture;
  ASSERT_TRUE(buildLayout(block, "// size=64 ops=5 loop", 0, 10, 0, 10));
  EXPECT_EQ(capture.finish(),
            "par: " + block.name + ": cost ops=5 loop=1 bytes/item=0 -> compute-bound\n");
}

TEST(Layout, CostModel) {
  ParLayout l;
  EXPECT_TRUE(isComputeBound(l));  // no bytes moved
  l.arrayCount = 1;
  l.arrayHasFootprint[0] = true;
  l.arrayStride[0] = 1;
  l.arrayElemSize[0] = 4;
  EXPECT_EQ(bytesPerItem(l), 8);  // read and written
  // With 8 bytes per item, 31 ops are bandwidth-bound and 32 are compute-bound.
  l.ops = 31;
  EXPECT_FALSE(isComputeBound(l));
  l.ops = 32;
  EXPECT_TRUE(isComputeBound(l));
  // A write-only global with stride 1 adds its 8 bytes once: 8 + 8 = 16.
  l.globalCount = 1;
  l.globalHasFootprint[0] = true;
  l.globalStride[0] = 1;
  l.globalElemSize[0] = 8;
  l.globalWriteOnly[0] = true;
  EXPECT_EQ(bytesPerItem(l), 16);  // written once with stride 1
  l.arrayStride[0] = INT64_MAX;
  EXPECT_EQ(bytesPerItem(l), INT64_MAX);  // saturates
}

// The one sizing the daemon's device memory and the program's tile floor
// share: element sizes of the sliced arrays and buffers only, a negative
// one as 0, the sum stopping at the top.
TEST(Layout, SlicedBytesPerItem) {
  struct Sizes {
    const char* name;
    std::vector<int64_t> arrays;   // element sizes; the first is not sliced
    std::vector<int64_t> buffers;  // the same for named buffers
    int64_t perItem;
  };
  // Arrays {1000, 4, 8}, whose first is unsliced, give 12, and buffers {2000, 2} give 2, 14 in
  // all. Negative sizes add 0, so {8, -4, 4} with {8, -1} gives 4.
  const Sizes cases[] = {
      {"nothing sliced", {8}, {}, 0},
      {"sliced arrays and buffers", {1000, 4, 8}, {2000, 2}, 14},
      {"a negative size counts as 0", {8, -4, 4}, {8, -1}, 4},
      {"the most negative size", {8, INT64_MIN, 4}, {}, 4},
      {"sizes whose sum overflows", {8, INT64_MAX, 4}, {8, 1}, INT64_MAX},
      {"two halves of the top", {8, INT64_MAX / 2 + 1, INT64_MAX / 2 + 1}, {}, INT64_MAX},
  };
  for (const Sizes& c : cases) {
    ParLayout l;
    l.arrayCount = static_cast<uint32_t>(c.arrays.size());
    for (uint32_t a = 0; a < l.arrayCount; ++a) {
      l.arrayElemSize[a] = c.arrays[a];
      // Only entries after the first get a footprint, which marks them as sliced.
      l.arrayHasFootprint[a] = a > 0;
    }
    l.globalCount = static_cast<uint32_t>(c.buffers.size());
    for (uint32_t g = 0; g < l.globalCount; ++g) {
      l.globalElemSize[g] = c.buffers[g];
      l.globalHasFootprint[g] = g > 0;
    }
    EXPECT_EQ(slicedBytesPerItem(l), c.perItem) << c.name;
  }
}

class ReductionMerge : public ::testing::Test {
 protected:
  // The layout of the example SumBlock over five floats, built from its plain SPIR-V section over
  // [0, 5).
  ReductionMerge() : block(xs, 5) {
    std::optional<SourceView> section = findSourceSection(block.sourceText(), "spirv", false, false);
    layout = *buildLayout(block, *section, 0, 5, 0, 5);
  }
  float xs[5] = {};
  examples::SumBlock block;
  ParLayout layout;
  // Five partial sets of one double each, which sum to 15.
  const double parts[5] = {1, 2, 3, 4, 5};
};

TEST_F(ReductionMerge, FoldsEverySetIntoTheBlock) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(parts), sizeof parts);
  // One span per reduction, holding all five sets back to back.
  const std::span<const uint8_t> partials[] = {bytes};
  ASSERT_EQ(layout.reductionCount, 1u);
  EXPECT_TRUE(mergeReductionPartials(layout, block, partials, 5));
  EXPECT_EQ(block.sum(), 15);
}

TEST_F(ReductionMerge, RefusesPartialsShorterThanTheSets) {
  // 39 bytes, one short of the five sets.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(parts), sizeof parts - 1);
  const std::span<const uint8_t> partials[] = {bytes};
  EXPECT_FALSE(mergeReductionPartials(layout, block, partials, 5));
  // An empty list with no span for the reduction fails as well; neither call changes the block's
  // sum.
  EXPECT_FALSE(mergeReductionPartials(layout, block, {}, 5));
  EXPECT_EQ(block.sum(), 0);
}

// A reduction whose value takes no bytes has empty partials, which may
// point nowhere.
TEST_F(ReductionMerge, ValuesOfNoBytesMergeFromEmptyPartials) {
  // A value of no bytes with stride 0 needs no partial bytes, so an empty span merges and adds
  // nothing.
  layout.reductionSize[0] = 0;
  layout.reductionStride[0] = 0;
  const std::span<const uint8_t> partials[] = {{}};
  EXPECT_TRUE(mergeReductionPartials(layout, block, partials, 5));
  EXPECT_EQ(block.sum(), 0);
}

// A name with a control byte, as a peer could send one.
class NoisyNameBlock : public FakeBlock {
 public:
  // The escape byte in this name comes out as '?' in the error line.
  std::string_view blockName() const override { return "fa\x1b[2Jke"; }
};

TEST_F(ReductionMerge, BlockWithoutCloneIsNotMerged) {
  NoisyNameBlock fake;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(parts), sizeof parts);
  const std::span<const uint8_t> partials[] = {bytes};
  ot::testing::CaptureStdout capture;
  // FakeBlock makes no clone, so the merge fails and reports the block's name.
  EXPECT_FALSE(mergeReductionPartials(layout, fake, partials, 5));
  EXPECT_EQ(capture.finish(),
            "error: par: fa?[2Jke: reduction partials not merged: the block makes no clone\n");
}

}  // namespace
}  // namespace ot
