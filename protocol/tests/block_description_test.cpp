// The block description: the writer's exact bytes for a block and layout
// (both flag orders, every switch), the parser's view of them, and the
// malformed table, each refused before anything would be read past the
// field or allocated.
#include "protocol/block_description.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "par/tests/fake_block.h"
#include "protocol/testing/spelled_description.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using Bytes = std::vector<uint8_t>;

using Spell = testing::SpelledDescription;

// A fake block and a layout of it with three arrays, one for each flag, and
// three buffers likewise: swapped flag orders on either side show.
struct Fixture {
  uint8_t a0[4] = {1, 2, 3, 4};     // read only, whole: sent with the data switch
  uint8_t a1[8] = {};               // sliced
  uint8_t a2[2] = {};               // written whole
  uint8_t g0[3] = {7, 7, 7};        // read only: sent with the data switch
  uint8_t g1[5] = {8, 8, 8, 8, 8};  // write only, not sliced: sent too
  uint8_t g2[6] = {};               // sliced
  testing::FakeBlock block;
  ParLayout layout;

  Fixture() {
    block.put<uint64_t>(24, reinterpret_cast<uint64_t>(a0));
    block.put<uint64_t>(32, reinterpret_cast<uint64_t>(a1));
    block.put<uint64_t>(40, reinterpret_cast<uint64_t>(a2));
    block.put<uint32_t>(48, 0xCAFE);
    layout.argsSize = 56;
    layout.arrayCount = 3;
    const int64_t sizes[] = {4, 8, 2};
    for (uint32_t a = 0; a < 3; ++a) {
      layout.arrayPtrOffset[a] = 24 + 8 * a;
      layout.arrayId[a] = 10 + a;
      layout.arrayBytes[a] = sizes[a];
      layout.arrayElemSize[a] = 1;
    }
    layout.arrayReadOnly[0] = true;
    layout.arrayHasFootprint[1] = true;
    layout.arrayWrittenWhole[2] = true;
    layout.globalCount = 3;
    const char* names[] = {"g0", "g1", "g2"};
    const uint8_t* addresses[] = {g0, g1, g2};
    const int64_t globalSizes[] = {3, 5, 6};
    for (uint32_t g = 0; g < 3; ++g) {
      layout.globalName[g] = names[g];
      layout.globalAddress[g] = reinterpret_cast<uint64_t>(addresses[g]);
      layout.globalBytes[g] = globalSizes[g];
      layout.globalElemSize[g] = 1;
    }
    layout.globalReadOnly[0] = true;
    layout.globalWriteOnly[1] = true;
    layout.globalHasFootprint[2] = true;
  }

  Spell spell(const Bytes& source, bool withRecord, bool withData) const {
    Spell s;
    s.name = "fake";
    s.source = std::string(source.begin(), source.end());
    s.recordSize = 56;
    if (withRecord) s.record = Bytes(block.record.begin(), block.record.begin() + 56);
    s.arrays = {{24, 10, 4, 1, 0, 0, withData ? Bytes(a0, a0 + 4) : Bytes()},
                {32, 11, 8, 0, 1, 0, {}},
                {40, 12, 2, 0, 0, 1, {}}};
    s.buffers = {{"g0", 3, 1, 0, 0, withData ? Bytes(g0, g0 + 3) : Bytes()},
                 {"g1", 5, 0, 1, 0, withData ? Bytes(g1, g1 + 5) : Bytes()},
                 {"g2", 6, 0, 0, 1, {}}};
    return s;
  }
};

// A two-section text: sourceTextLength covers both, up to the second's NUL,
// and not what follows.
Bytes sourceBytes() {
  std::string text("// par one\n\0// par two\0", 23);
  return Bytes(text.begin(), text.end());
}

struct SwitchCase {
  const char* name;
  BlockDescriptionSwitches switches;
};

class WriterAndParser : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(WriterAndParser, WriteTheSpelledBytesAndParseThemBack) {
  Fixture f;
  const BlockDescriptionSwitches sw = GetParam().switches;
  Bytes source = sourceBytes();
  Bytes withTail = source;
  withTail.insert(withTail.end(), {0, 'x', 'y', 'z'});  // not part of the chain
  SourceView text(reinterpret_cast<const char*>(withTail.data()), withTail.size());
  std::optional<Bytes> written = writeBlockDescription(f.block, text, f.layout, sw);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, f.spell(sw.source ? source : Bytes(), sw.record, sw.data).bytes());

  uint32_t position = 0;
  Decoded<BlockDescription> d = parseBlockDescription(*written, position, sw);
  ASSERT_TRUE(d) << d.why();
  EXPECT_EQ(position, written->size());
  EXPECT_EQ(std::string(d->name.begin(), d->name.end()), "fake");
  EXPECT_EQ(d->source.size(), sw.source ? source.size() : 0u);
  EXPECT_EQ(d->recordSize, 56u);
  EXPECT_EQ(d->record.has_value(), sw.record);
  ASSERT_EQ(d->arrayCount, 3u);
  ASSERT_EQ(d->bufferCount, 3u);
  for (uint32_t a = 0; a < 3; ++a) {
    EXPECT_EQ(d->arrays[a].pointerOffset, 24 + 8 * a);
    EXPECT_EQ(d->arrays[a].id, 10 + a);
    EXPECT_EQ(d->arrays[a].readOnly, a == 0);
    EXPECT_EQ(d->arrays[a].sliced, a == 1);
    EXPECT_EQ(d->arrays[a].writeOnly, a == 2);
    EXPECT_EQ(d->arrays[a].contents.has_value(), sw.data && a == 0);
  }
  for (uint32_t g = 0; g < 3; ++g) {
    EXPECT_EQ(d->buffers[g].readOnly, g == 0);
    EXPECT_EQ(d->buffers[g].writeOnly, g == 1);
    EXPECT_EQ(d->buffers[g].sliced, g == 2);
    EXPECT_EQ(d->buffers[g].contents.has_value(), sw.data && g != 2);
  }
  EXPECT_EQ(d->describedBytes, 56u + (4 + 8 + 2 + 3 + 5 + 6) + 6 * 16);
}

const SwitchCase kSwitchCases[] = {
    {"HOLDS", {false, false, true}},
    {"PREPARE with the source", {true, false, true}},
    {"PREPARE without the source", {true, false, false}},
    {"every switch on", {true, true, true}},
};

INSTANTIATE_TEST_SUITE_P(Switches, WriterAndParser, ::testing::ValuesIn(kSwitchCases),
                         testing::RowName());

TEST(Parser, AnyNonZeroFlagByteIsSet) {
  Spell s;
  s.recordSize = 8;
  s.arrays = {{0, 1, 4, 7, 0x80, 0, {}}};
  s.buffers = {{"b", 2, 0, 0xFF, 2, {}}};
  Bytes bytes = s.bytes();
  uint32_t position = 0;
  auto d = parseBlockDescription(bytes, position, {});
  ASSERT_TRUE(d) << d.why();
  EXPECT_TRUE(d->arrays[0].readOnly && d->arrays[0].sliced && !d->arrays[0].writeOnly);
  EXPECT_TRUE(!d->buffers[0].readOnly && d->buffers[0].writeOnly && d->buffers[0].sliced);
}

TEST(Parser, StartsAtThePositionAndEndsAfterTheDescription) {
  Spell s;
  Bytes bytes = {0xEE, 0xEE};
  Bytes body = s.bytes();
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.push_back(0x55);  // not the description's
  uint32_t position = 2;
  auto d = parseBlockDescription(bytes, position, {});
  ASSERT_TRUE(d) << d.why();
  EXPECT_EQ(d->arrayCount, 0u);
  EXPECT_EQ(d->bufferCount, 0u);
  EXPECT_EQ(position, bytes.size() - 1);
}

TEST(Parser, EveryTruncationIsRefusedAndLeavesThePosition) {
  Fixture f;
  Bytes whole = f.spell(sourceBytes(), true, true).bytes();
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Bytes part(whole.begin(), whole.begin() + cut);  // its own allocation: ASan sees past it
    uint32_t position = 0;
    auto d = parseBlockDescription(part, position, {true, true, true});
    ASSERT_FALSE(d) << cut;
    EXPECT_EQ(d.why(), kWhyDescriptionTruncated) << cut;
    EXPECT_EQ(position, 0u);
  }
}

struct MalformedCase {
  const char* name;
  Spell spell;
  BlockDescriptionSwitches switches;
  std::string_view why;  // "" when accepted
  BlockDescriptionLimits limits = {};
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRefusedForItsReason) {
  const MalformedCase& c = GetParam();
  Bytes bytes = c.spell.bytes();
  uint32_t position = 0;
  auto d = parseBlockDescription(bytes, position, c.switches, c.limits);
  if (c.why.empty()) {
    EXPECT_TRUE(d) << d.why();
    EXPECT_EQ(position, bytes.size());
  } else {
    ASSERT_FALSE(d);
    EXPECT_EQ(d.why(), c.why);
    EXPECT_EQ(position, 0u);
  }
}

Spell withArrays(uint32_t recordSize, std::vector<Spell::Array> arrays) {
  Spell s;
  s.recordSize = recordSize;
  s.arrays = std::move(arrays);
  return s;
}

Spell arrayOfSize(uint64_t size) { return withArrays(8, {{0, 1, size, 0, 1, 0, {}}}); }

Spell bufferOfSize(uint64_t size) {
  Spell s;
  s.buffers = {{"b", size, 0, 0, 1, {}}};
  return s;
}

Spell countsOf(uint32_t arrays, uint32_t buffers) {
  Spell s;
  s.recordSize = 8 * 17;
  for (uint32_t i = 0; i < std::min(arrays, 17u); ++i)
    s.arrays.push_back({8 * i, i, 1, 0, 0, 0, {}});
  for (uint32_t i = 0; i < std::min(buffers, 17u); ++i) s.buffers.push_back({"b", 1, 0, 0, 0, {}});
  return s;
}

Spell recordOf(uint32_t size, bool sent) {
  Spell s;
  s.recordSize = size;
  if (sent) s.record = Bytes(std::min<uint32_t>(size, 64), 0);
  return s;
}

constexpr uint64_t k4G = uint64_t{1} << 32;

const MalformedCase kMalformed[] = {
    {"no arrays and no buffers", Spell(), {}, ""},
    {"16 arrays and 16 buffers", countsOf(16, 16), {}, ""},
    {"17 arrays", countsOf(17, 0), {}, kWhyTooManyArrays},
    {"17 buffers", countsOf(0, 17), {}, kWhyTooManyBuffers},
    {"array count 2^32-1",
     [] {
       Spell s;
       s.arrayCount = 0xFFFFFFFF;
       return s;
     }(),
     {},
     kWhyTooManyArrays},
    {"slot at R-8", withArrays(64, {{56, 1, 1, 0, 0, 0, {}}}), {}, ""},
    {"slot at R-7", withArrays(64, {{57, 1, 1, 0, 0, 0, {}}}), {}, kWhySlotOutsideRecord},
    {"slot at 2^32-1",
     withArrays(64, {{0xFFFFFFFF, 1, 1, 0, 0, 0, {}}}),
     {},
     kWhySlotOutsideRecord},
    {"an array in a record of 7 bytes",
     withArrays(7, {{0, 1, 1, 0, 0, 0, {}}}),
     {},
     kWhySlotOutsideRecord},
    {"two arrays at one slot",
     withArrays(64, {{8, 1, 1, 0, 0, 0, {}}, {8, 2, 1, 0, 0, 0, {}}}),
     {},
     kWhySlotsOverlap},
    {"slots 4 bytes apart",
     withArrays(64, {{8, 1, 1, 0, 0, 0, {}}, {12, 2, 1, 0, 0, 0, {}}}),
     {},
     kWhySlotsOverlap},
    {"slots 8 bytes apart",
     withArrays(64, {{16, 1, 1, 0, 0, 0, {}}, {8, 2, 1, 0, 0, 0, {}}}),
     {},
     ""},
    {"array of 2^32-17 bytes", arrayOfSize(k4G - 17), {}, ""},
    {"array of 2^32-16 bytes", arrayOfSize(k4G - 16), {}, kWhySizeTooLarge},
    {"array of 2^64-1 bytes", arrayOfSize(UINT64_MAX), {}, kWhySizeTooLarge},
    {"buffer of 2^32-16 bytes", bufferOfSize(k4G - 16), {}, kWhySizeTooLarge},
    {"unsent record of 1 MiB", recordOf(1 << 20, false), {}, ""},
    {"unsent record of 1 MiB and a byte",
     recordOf((1 << 20) + 1, false),
     {},
     kWhyUnsentRecordTooLarge},
    {"R = 2^32-1 in HOLDS",
     recordOf(0xFFFFFFFF, false),
     {false, false, true},
     kWhyUnsentRecordTooLarge},
    {"R = 2^32-1 sent", recordOf(0xFFFFFFFF, true), {true, false, true}, kWhyDescriptionTruncated},
    {"contents announced but not there",
     withArrays(8, {{0, 1, 1000, 1, 0, 0, {}}}),
     {false, true, true},
     kWhyDescriptionTruncated},
    {"no contents for a sliced array", arrayOfSize(1000), {false, true, true}, ""},
    {"within the budget", arrayOfSize(100), {}, "", {8 + 100 + 16, 1 << 20}},
    {"over the budget by a byte", arrayOfSize(101), {}, kWhyOverBudget, {8 + 100 + 16, 1 << 20}},
    {"buffers over the budget", bufferOfSize(1000), {}, kWhyOverBudget, {1000, 1 << 20}},
    {"record over the budget",
     recordOf(64, true),
     {true, false, true},
     kWhyOverBudget,
     {63, 1 << 20}},
};

INSTANTIATE_TEST_SUITE_P(Table, Malformed, ::testing::ValuesIn(kMalformed), testing::RowName());

TEST(Parser, LyingBlobLengthsAreRefused) {
  for (size_t at : {size_t{0}, size_t{7}}) {  // the name's length, the source's
    Spell s;
    s.name = "abc";
    Bytes bytes = s.bytes();
    bytes[at] = 0xF0;
    bytes[at + 1] = 0xFF;
    uint32_t position = 0;
    auto d = parseBlockDescription(bytes, position, {});
    ASSERT_FALSE(d) << at;
    EXPECT_EQ(d.why(), kWhyDescriptionTruncated);
  }
}

TEST(Writer, RefusesARecordLargerThanTheBlocks) {
  Fixture f;
  f.layout.argsSize = 65;  // the fake block's record has 64 bytes
  EXPECT_FALSE(writeBlockDescription(f.block, {}, f.layout, {true, false, true}));
  EXPECT_TRUE(writeBlockDescription(f.block, {}, f.layout, {false, false, true}));
}

}  // namespace
}  // namespace ot
