// ParRemoteChunk: a block rebuilt from its description. Its record and
// copies, the queries it answers, writeChunkBytes' bounds, where its source
// comes from, the layouts it refuses (headers that do not match the
// description, variants included), the landed example blocks rebuilt, and
// copies that cost no memory until written.
#include "daemon/blocks/remote_chunk.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "par/examples/butterfly.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/examples/sum.h"
#include "par/layout.h"
#include "par/layout_reasons.h"
#include "protocol/testing/spelled_description.h"
#include "runtime/base/content_hash.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/sanitizers.h"

namespace ot {
namespace {

using Bytes = std::vector<uint8_t>;
using Chunk = std::shared_ptr<ParRemoteChunk>;

using Described = testing::SpelledDescription;

class RemoteChunkTest : public ::testing::Test {
 protected:
  Chunk read(const Described& d, BlockDescriptionSwitches switches = {false, false, true},
             uint64_t sourceHash = 0) {
    return read(d, switches, sourceHash, link_);
  }
  Chunk read(const Described& d, BlockDescriptionSwitches switches, uint64_t sourceHash,
             LinkSources& link) {
    Bytes bytes = d.bytes();
    uint32_t position = 0;
    auto chunk = readBlockDescription(bytes, position, switches, sourceHash, store_, link);
    if (!chunk) {
      ADD_FAILURE() << chunk.why();
      return nullptr;
    }
    EXPECT_EQ(position, bytes.size());
    return *chunk;
  }
  static uint64_t slot(ParRemoteChunk& chunk, size_t offset) {
    uint64_t value;
    std::memcpy(&value, chunk.argsBase() + offset, sizeof value);
    return value;
  }
  static uint64_t address(const ParRemoteChunk::Copy& copy) {
    return reinterpret_cast<uint64_t>(copy.bytes.data());
  }

  KernelSourceStore store_;
  LinkSources link_;
};

TEST_F(RemoteChunkTest, HoldsRecordIsZeroedButForTheAddressSlots) {
  Described d;
  d.recordSize = 48;
  d.arrays = {{24, 0, 4096}, {40, 1, 0}};  // the second has no bytes at all
  Chunk chunk = read(d);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->argsBytes(), 48);
  ASSERT_EQ(chunk->arrays().size(), 2u);
  EXPECT_EQ(slot(*chunk, 24), address(chunk->arrays()[0]));
  EXPECT_EQ(slot(*chunk, 40), address(chunk->arrays()[1]));
  for (size_t i = 0; i < 48; ++i) {
    if ((i >= 24 && i < 32) || i >= 40) continue;
    EXPECT_EQ(chunk->argsBase()[i], 0) << i;
  }
  EXPECT_EQ(chunk->arrays()[1].bytes.size(), 16u);  // size 0 still gets its spare bytes
  for (const auto& array : chunk->arrays()) {
    for (size_t i = 0; i < array.bytes.size(); ++i) ASSERT_EQ(array.bytes.data()[i], 0);
  }
  EXPECT_EQ(chunk->describe(), "<ParRemoteChunk>(2, 0)");
}

TEST_F(RemoteChunkTest, PrepareRecordKeepsItsBytesAndGetsTheAddresses) {
  Described d;
  d.recordSize = 40;
  d.record = Bytes(40, 0xAB);
  d.arrays = {{24, 5, 8}};
  Chunk chunk = read(d, {true, false, true});
  ASSERT_TRUE(chunk);
  EXPECT_EQ(slot(*chunk, 24), address(chunk->arrays()[0]));
  EXPECT_EQ(chunk->argsBase()[23], 0xAB);
  EXPECT_EQ(chunk->argsBase()[32], 0xAB);
}

TEST_F(RemoteChunkTest, NoArraysAndNoBuffersGiveEmptyLists) {
  Chunk chunk = read(Described());
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->arrays().empty());
  EXPECT_TRUE(chunk->buffers().empty());
  EXPECT_EQ(chunk->argsBytes(), 0);
  EXPECT_EQ(chunk->describe(), "<ParRemoteChunk>(0, 0)");
}

TEST_F(RemoteChunkTest, DataSwitchFillsOnlyWhatTravelsWhole) {
  Described d;
  d.recordSize = 32;
  d.arrays = {{0, 1, 3, 1, 0, 0, {1, 2, 3}}, {8, 2, 3, 0, 1, 0}, {16, 3, 3, 0, 0, 1}};
  d.buffers = {
      {"whole", 2, 0, 0, 0, {4, 5}}, {"written", 2, 0, 1, 0, {6, 7}}, {"sliced", 2, 0, 0, 1}};
  Chunk chunk = read(d, {false, true, true});
  ASSERT_TRUE(chunk);
  auto first = [](const ParRemoteChunk::Copy& c, size_t n) {
    return Bytes(c.bytes.data(), c.bytes.data() + n);
  };
  EXPECT_EQ(first(chunk->arrays()[0], 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(first(chunk->arrays()[1], 3), (Bytes{0, 0, 0}));
  EXPECT_EQ(first(chunk->buffers()[0], 2), (Bytes{4, 5}));
  EXPECT_EQ(first(chunk->buffers()[1], 2), (Bytes{6, 7}));  // write only, not sliced: sent
  EXPECT_TRUE(chunk->arrays()[1].sliced);
  EXPECT_TRUE(chunk->buffers()[2].sliced);
}

TEST_F(RemoteChunkTest, QueriesAnswerAsDescribed) {
  Described d;
  d.recordSize = 64;
  d.arrays = {{0, 7, 100, 1, 0, 0},
              {8, 8, 200, 0, 0, 1},
              {16, 7, 300},                    // a second id 7: the first answers
              {24, 0x80000000, 400},           // id 2^31: no 32-bit query finds it
              {32, 0xFFFFFFFF80000001, 500}};  // what query id 2^31 + 1 widens to
  d.buffers = {{"coeffs", 32, 1, 0, 0}, {"out", 16, 0, 1, 1}, {"coeffs", 64}};
  Chunk chunk = read(d);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->arrayBytes(7), 100);
  EXPECT_TRUE(chunk->arrayReadOnly(7));
  EXPECT_FALSE(chunk->arrayWriteOnly(7));
  EXPECT_EQ(chunk->describedArrayPtrOffset(7), 0);
  EXPECT_EQ(chunk->arrayBytes(8), 200);
  EXPECT_TRUE(chunk->arrayWriteOnly(8));
  EXPECT_EQ(chunk->describedArrayPtrOffset(8), 8);
  EXPECT_EQ(chunk->arrayBytes(9), -1);
  EXPECT_FALSE(chunk->arrayReadOnly(9));
  EXPECT_EQ(chunk->describedArrayPtrOffset(9), -1);
  EXPECT_EQ(chunk->arrayBytes(0x80000000u), -1);
  EXPECT_EQ(chunk->arrayBytes(0x80000001u), 500);

  EXPECT_EQ(chunk->findBufferIndex("coeffs"), 0);
  EXPECT_EQ(chunk->findBufferIndex("out"), 1);
  EXPECT_EQ(chunk->findBufferIndex("coef"), -1);
  EXPECT_EQ(chunk->globalBytes("coeffs"), 32);
  EXPECT_EQ(chunk->globalAddress("coeffs"), address(chunk->buffers()[0]));
  EXPECT_TRUE(chunk->globalReadOnly("coeffs"));
  EXPECT_TRUE(chunk->globalWriteOnly("out"));
  EXPECT_EQ(chunk->globalAddress("none"), 0u);
  EXPECT_EQ(chunk->globalBytes("none"), -1);
  EXPECT_FALSE(chunk->globalReadOnly("none"));

  EXPECT_TRUE(chunk->defersReduction());
  EXPECT_TRUE(chunk->hasDescribedArrays());
  EXPECT_FALSE(chunk->clone());
  EXPECT_EQ(chunk->blockName(), "blk");
}

// --- writeChunkBytes.

struct WriteCase {
  const char* name;
  bool buffer;
  int64_t index;
  int64_t offset;
  size_t length;
  bool written;
};

class WriteChunkBytes : public RemoteChunkTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteChunkBytes, WritesOnlyInsideTheDescribedCopy) {
  const WriteCase& c = GetParam();
  Described d;
  d.recordSize = 8;
  d.arrays = {{0, 1, 100}};
  d.buffers = {{"b", 10}};
  Chunk chunk = read(d);
  ASSERT_TRUE(chunk);
  Bytes bytes(c.length, 0x5A);
  EXPECT_EQ(writeChunkBytes(*chunk, c.buffer, c.index, c.offset, bytes), c.written);
  // Nothing outside [offset, offset + length) changed, the spare bytes least of all.
  for (const ParRemoteChunk::Copy* copy :
       {static_cast<const ParRemoteChunk::Copy*>(&chunk->arrays()[0]),
        static_cast<const ParRemoteChunk::Copy*>(&chunk->buffers()[0])}) {
    const bool target =
        copy == (c.buffer ? static_cast<const ParRemoteChunk::Copy*>(&chunk->buffers()[0])
                          : &chunk->arrays()[0]);
    for (size_t i = 0; i < copy->bytes.size(); ++i) {
      const bool inRange = c.written && target && int64_t(i) >= c.offset &&
                           int64_t(i) < c.offset + int64_t(c.length);
      ASSERT_EQ(copy->bytes.data()[i], inRange ? 0x5A : 0) << i;
    }
  }
}

const WriteCase kWriteCases[] = {
    {"the whole array", false, 0, 0, 100, true},
    {"ending at the size", false, 0, 60, 40, true},
    {"one byte past the size", false, 0, 61, 40, false},
    {"the last byte", false, 0, 99, 1, true},
    {"one byte into the spare bytes", false, 0, 100, 1, false},
    {"nothing at the size", false, 0, 100, 0, true},
    {"nothing past the size", false, 0, 101, 0, false},
    {"a negative offset", false, 0, -1, 1, false},
    {"offset 2^63-1 with one byte", false, 0, INT64_MAX, 1, false},
    {"more bytes than the array", false, 0, 0, 101, false},
    {"index equal to the count", false, 1, 0, 1, false},
    {"index -1", false, -1, 0, 1, false},
    {"index 2^40", false, int64_t{1} << 40, 0, 1, false},
    {"the buffer", true, 0, 2, 8, true},
    {"past the buffer", true, 0, 3, 8, false},
    {"buffer index equal to the count", true, 1, 0, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Table, WriteChunkBytes, ::testing::ValuesIn(kWriteCases),
                         testing::RowName());

// --- Where the source comes from.

TEST_F(RemoteChunkTest, SourceByHashIsTheLinksOwnStoredText) {
  Described offered;
  offered.source = "// par spirv kernel text";
  Chunk holds = read(offered);  // HOLDS brings the text
  ASSERT_TRUE(holds);
  EXPECT_EQ(holds->sourceText().substr(0, offered.source.size()), offered.source);
  EXPECT_EQ(holds->sourceText().size(), offered.source.size() + 8);

  const uint64_t hash = contentHash(offered.source.data(), offered.source.size());
  Described prepared;  // PREPARE without the text
  Chunk chunk = read(prepared, {true, false, false}, hash);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->source(), holds->source());
  EXPECT_EQ(chunk->sourceText().data(), holds->sourceText().data());

  // Another link cannot name it by hash: it gets the empty text.
  LinkSources otherLink;
  Chunk other = read(prepared, {true, false, false}, hash, otherLink);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->source()->length(), 0u);
  EXPECT_EQ(other->sourceText(), std::string(8, '\0'));
  // Nor can this link name a text it never sent.
  Chunk unknown = read(prepared, {true, false, false}, hash ^ 1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->source()->length(), 0u);
}

TEST_F(RemoteChunkTest, ASentTextIsTakenAsItCameWhateverTheHashSays) {
  Described d;
  d.source = "// par the bytes";
  Chunk chunk = read(d, {true, false, true}, 12345);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->source()->length(), d.source.size());
  EXPECT_EQ(chunk->source()->hash(), contentHash(d.source.data(), d.source.size()));
}

// A text is the link's until a worker takes its block: decoding keeps
// nothing in the store, however small it is.
TEST_F(RemoteChunkTest, ADecodedTextIsTheLinksAndTheStoreKeepsNothing) {
  KernelSourceStore small(16);
  Described d;
  d.source = "// par a text too long for the store";
  Bytes bytes = d.bytes();
  uint32_t position = 0;
  auto chunk = readBlockDescription(bytes, position, {}, 0, small, link_);
  ASSERT_TRUE(chunk);
  EXPECT_FALSE((*chunk)->source()->kept());
  EXPECT_EQ(small.sourceCount(), 0u);
  EXPECT_EQ(link_.find((*chunk)->source()->hash()), (*chunk)->source());
}

TEST_F(RemoteChunkTest, ABrokenDescriptionRefusesTheBlock) {
  Described d;
  d.recordSize = 16;
  d.arrays = {{9, 1, 8}};  // slot at R-7
  Bytes bytes = d.bytes();
  uint32_t position = 0;
  auto chunk = readBlockDescription(bytes, position, {}, 0, store_, link_);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.why(), kWhySlotOutsideRecord);
  EXPECT_EQ(store_.sourceCount(), 0u);  // nothing stored for a refused block
}

// --- Layouts over a remote chunk: a header must match the description.

const uint32_t kWords[] = {0x07230203, 0x00010000, 0, 1, 0};

std::string spirvText(std::initializer_list<std::string_view> headers) {
  examples::SourceBuilder builder;
  for (std::string_view tokens : headers) builder.spirvSection("// par", tokens, kWords);
  return builder.bytes();
}

// Arrays 0 and 1 of 4096 bytes at record bytes 24 and 32, in a 48-byte record.
Described twoArrays(std::string source) {
  Described d;
  d.source = std::move(source);
  d.recordSize = 48;
  d.arrays = {{24, 0, 4096, 1, 1, 0}, {32, 1, 4096, 0, 1, 0}};
  return d;
}

constexpr std::string_view kPlain = " size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1";

struct HeaderCase {
  const char* name;
  std::string tokens;
  std::string_view reason;  // "" when taken
};

class HeaderAgainstDescription : public RemoteChunkTest,
                                 public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderAgainstDescription, RefusesWhatTheDescriptionDoesNotHold) {
  const HeaderCase& c = GetParam();
  Chunk chunk = read(twoArrays(spirvText({c.tokens})));
  ASSERT_TRUE(chunk);
  setenv("OT_PAR_REPORT", "1", 1);
  testing::CaptureStdout capture;
  auto layout = buildLayout(*chunk, chunk->sourceText(), 0, 1024, 0, 1024);
  std::string out = capture.finish();
  unsetenv("OT_PAR_REPORT");
  if (c.reason.empty()) {
    ASSERT_TRUE(layout) << out;
    EXPECT_TRUE(chunk->acceptsLayout(*layout));
  } else {
    EXPECT_FALSE(layout);
    EXPECT_NE(out.find(std::string(c.reason)), std::string::npos) << out;
  }
}

const HeaderCase kHeaderCases[] = {
    {"the described header", std::string(kPlain), ""},
    {"a slot the description does not name", " size=48 buf=40:0:4 fp=0:1:0:1",
     kReasonArrayNotDescribed},
    {"an id the description does not name", " size=48 buf=24:5:4 fp=5:1:0:1",
     kReasonArrayNotDescribed},
    {"the slot of another id", " size=48 buf=32:0:4 fp=0:1:0:1", kReasonArrayNotDescribed},
    {"an id of 2^31", " size=48 buf=24:2147483648:4", kReasonArrayNotDescribed},
    {"a record larger than described", " size=56 buf=24:0:4 fp=0:1:0:1", kReasonRecordTooLarge},
    {"an element size of 0", " size=48 buf=24:0:0 fp=0:1:0:1", kReasonArrayElementSize},
    {"more items than the array holds", " size=48 buf=24:0:8 fp=0:1:0:1", kReasonArrayTooShort},
    {"a row footprint read past the record", " size=48 buf=24:0:4 fpr=0:44:45",
     kReasonOutsideRecord},
    {"a reduction past the record", " size=48 buf=24:0:4 fp=0:1:0:1 red=44:8",
     kReasonOutsideRecord},
    {"a global the description does not name", " size=48 glob=coeffs:4", kReasonGlobalNotLocated},
};

INSTANTIATE_TEST_SUITE_P(Table, HeaderAgainstDescription, ::testing::ValuesIn(kHeaderCases),
                         testing::RowName());

TEST_F(RemoteChunkTest, AnAddressPlantedInThePrepareRecordIsNeverUsed) {
  // A PREPARE record is the program's own bytes: it may carry any address,
  // here one of daemon memory, in a slot the description does not name or
  // in one it does (which the copy's address replaces). No header reaches
  // the planted address, however it names the slot.
  static uint8_t daemonBytes[4096];
  const auto planted = reinterpret_cast<uint64_t>(daemonBytes);
  Described d = twoArrays("");
  d.record = Bytes(48, 0);
  std::memcpy(d.record.data() + 24, &planted, 8);
  std::memcpy(d.record.data() + 40, &planted, 8);
  const std::string headers[] = {
      " size=48 buf=40:0:4 fp=0:1:0:1",             // a described id at the planted slot
      " size=48 buf=40:7:4 fp=7:1:0:1",             // an id not described
      " size=48 buf=24:0:4 buf=40:1:4 fp=0:1:0:1",  // the second array moved there
      " size=48 buf=40:4294967295:4",               // an id that widens to all ones
  };
  for (const std::string& tokens : headers) {
    d.source = spirvText({tokens});
    Chunk chunk = read(d, {true, false, true});
    ASSERT_TRUE(chunk);
    ASSERT_EQ(slot(*chunk, 24), address(chunk->arrays()[0]));
    ASSERT_EQ(slot(*chunk, 40), planted);
    EXPECT_FALSE(buildLayout(*chunk, chunk->sourceText(), 0, 1024, 0, 1024)) << tokens;
  }
}

TEST_F(RemoteChunkTest, AVariantSectionThatDiffersFromThePlainOneIsRefused) {
  // The plain section matches the description; the trips one names a slot
  // that it does not. A worker that prefers the trips variant builds its own
  // layout from it, and that layout is refused too.
  Chunk chunk =
      read(twoArrays(spirvText({kPlain, " trips=1 size=48 buf=24:0:4 buf=40:1:4 fp=0:1:0:1"})));
  ASSERT_TRUE(chunk);
  auto plain =
      pickVariantSection(chunk->sourceText(), "spirv", false, std::string_view("llvmpipe"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(buildLayout(*chunk, *plain, 0, 1024, 0, 1024));
  auto trips = pickVariantSection(chunk->sourceText(), "spirv", false, std::string_view("NVIDIA"));
  ASSERT_TRUE(trips);
  ASSERT_NE(trips->data(), plain->data());
  EXPECT_FALSE(buildLayout(*chunk, *trips, 0, 1024, 0, 1024));
}

struct AlteredCase {
  const char* name;
  std::function<void(ParLayout&)> alter;
};

class AlteredLayout : public RemoteChunkTest, public ::testing::WithParamInterface<AlteredCase> {};

TEST_P(AlteredLayout, IsNotAccepted) {
  // A layout that no longer matches the description, whatever made it so.
  Described d = twoArrays(spirvText({kPlain}));
  d.buffers = {{"coeffs", 32}};
  Chunk chunk = read(d);
  ASSERT_TRUE(chunk);
  auto layout = buildLayout(*chunk, chunk->sourceText(), 0, 1024, 0, 1024);
  ASSERT_TRUE(layout);
  layout->globalCount = 1;
  layout->globalName[0] = "coeffs";
  layout->globalAddress[0] = chunk->globalAddress("coeffs");
  layout->globalBytes[0] = 32;
  ASSERT_TRUE(chunk->acceptsLayout(*layout));
  GetParam().alter(*layout);
  EXPECT_FALSE(chunk->acceptsLayout(*layout));
}

const AlteredCase kAlteredCases[] = {
    {"a record larger than described", [](ParLayout& l) { l.argsSize = 49; }},
    {"an array larger than its copy", [](ParLayout& l) { l.arrayBytes[0] = 4097; }},
    {"an element size of 0", [](ParLayout& l) { l.arrayElemSize[1] = 0; }},
    {"an id not described", [](ParLayout& l) { l.arrayId[0] = 2; }},
    {"the slot of the other array", [](ParLayout& l) { l.arrayPtrOffset[0] = 32; }},
    {"a slot past the record", [](ParLayout& l) { l.arrayPtrOffset[0] = 41; }},
    {"a slot holding no copy's address", [](ParLayout& l) { l.arrayPtrOffset[0] = 16; }},
    {"a reduction past the record",
     [](ParLayout& l) {
       l.reductionCount = 1;
       l.reductionOffset[0] = 44;
       l.reductionSize[0] = 8;
     }},
    {"a global at another address", [](ParLayout& l) { l.globalAddress[0] += 8; }},
    {"a global larger than its copy", [](ParLayout& l) { l.globalBytes[0] = 33; }},
    {"a global not described", [](ParLayout& l) { l.globalName[0] = "other"; }},
};

INSTANTIATE_TEST_SUITE_P(Table, AlteredLayout, ::testing::ValuesIn(kAlteredCases),
                         testing::RowName());

// --- The landed example blocks, rebuilt from their descriptions.

struct ExampleCase {
  const char* name;
  std::function<std::unique_ptr<ParChunk>()> make;
};

class ExampleBlocks : public RemoteChunkTest, public ::testing::WithParamInterface<ExampleCase> {};

constexpr int64_t kItems = 1024;
float gX[kItems];
float gY[kItems];

void expectSameLayout(const ParLayout& a, const ParLayout& b) {
  EXPECT_EQ(a.describe(), b.describe());
  ASSERT_EQ(a.arrayCount, b.arrayCount);
  for (uint32_t i = 0; i < a.arrayCount; ++i) {
    EXPECT_EQ(a.arrayPtrOffset[i], b.arrayPtrOffset[i]);
    EXPECT_EQ(a.arrayId[i], b.arrayId[i]);
    EXPECT_EQ(a.arrayBytes[i], b.arrayBytes[i]);
    EXPECT_EQ(a.arrayElemSize[i], b.arrayElemSize[i]);
    EXPECT_EQ(a.arrayReadOnly[i], b.arrayReadOnly[i]);
    EXPECT_EQ(a.arrayWrittenWhole[i], b.arrayWrittenWhole[i]);
    EXPECT_EQ(a.arrayHasFootprint[i], b.arrayHasFootprint[i]);
    EXPECT_EQ(a.arrayStride[i], b.arrayStride[i]);
    EXPECT_EQ(a.arrayBegin[i], b.arrayBegin[i]);
    EXPECT_EQ(a.arrayEnd[i], b.arrayEnd[i]);
  }
  ASSERT_EQ(a.reductionCount, b.reductionCount);
  for (uint32_t r = 0; r < a.reductionCount; ++r) {
    EXPECT_EQ(a.reductionOffset[r], b.reductionOffset[r]);
    EXPECT_EQ(a.reductionSize[r], b.reductionSize[r]);
    EXPECT_EQ(a.reductionStride[r], b.reductionStride[r]);
  }
}

TEST_P(ExampleBlocks, RebuiltBlockAnswersAsDescribedAndGivesTheSameLayout) {
  std::unique_ptr<ParChunk> block = GetParam().make();
  auto section = findSourceSection(block->sourceText(), "spirv", false, false);
  ASSERT_TRUE(section);
  auto original = buildLayout(*block, *section, 0, kItems, 0, kItems);
  ASSERT_TRUE(original);
  auto description =
      writeBlockDescription(*block, block->sourceText(), *original, {true, false, true});
  ASSERT_TRUE(description);
  uint32_t position = 0;
  auto chunk = readBlockDescription(*description, position, {true, false, true}, 0, store_, link_);
  ASSERT_TRUE(chunk) << chunk.why();
  ParRemoteChunk& rebuilt = **chunk;

  EXPECT_EQ(rebuilt.blockName(), block->blockName());
  EXPECT_EQ(rebuilt.source()->length(), sourceTextLength(block->sourceText()));
  ASSERT_EQ(rebuilt.arrays().size(), original->arrayCount);
  for (uint32_t a = 0; a < original->arrayCount; ++a) {
    const auto id = static_cast<uint32_t>(original->arrayId[a]);
    EXPECT_EQ(rebuilt.arrayBytes(id), original->arrayBytes[a]);
    EXPECT_EQ(rebuilt.arrayReadOnly(id), original->arrayReadOnly[a]);
    EXPECT_EQ(rebuilt.arrayWriteOnly(id), original->arrayWrittenWhole[a]);
    EXPECT_EQ(rebuilt.arrays()[a].sliced, original->arrayHasFootprint[a]);
    EXPECT_EQ(rebuilt.describedArrayPtrOffset(id), original->arrayPtrOffset[a]);
  }
  // The record's bytes, the addresses in its slots aside.
  for (int64_t i = 0; i < original->argsSize; ++i) {
    bool inSlot = false;
    for (uint32_t a = 0; a < original->arrayCount; ++a) {
      inSlot = inSlot || (i >= original->arrayPtrOffset[a] && i < original->arrayPtrOffset[a] + 8);
    }
    if (!inSlot) {
      EXPECT_EQ(rebuilt.argsBase()[i], block->argsBase()[i]) << i;
    }
  }

  auto rebuiltSection = findSourceSection(rebuilt.sourceText(), "spirv", false, false);
  ASSERT_TRUE(rebuiltSection);
  auto layout = buildLayout(rebuilt, *rebuiltSection, 0, kItems, 0, kItems);
  ASSERT_TRUE(layout);
  expectSameLayout(*layout, *original);
}

const ExampleCase kExamples[] = {
    {"saxpy", [] { return std::make_unique<examples::SaxpyBlock>(2.0f, gX, gY, kItems); }},
    {"sum", [] { return std::make_unique<examples::SumBlock>(gX, kItems); }},
    {"butterfly", [] { return std::make_unique<examples::ButterflyBlock>(gY, kItems); }},
};

INSTANTIATE_TEST_SUITE_P(Landed, ExampleBlocks, ::testing::ValuesIn(kExamples), testing::RowName());

// --- Memory.

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(RemoteChunkTest, DescribedCopiesCostNothingUntilWritten) {
  constexpr uint64_t kSize = uint64_t{512} << 20;
  Described d;
  d.recordSize = 16;
  d.arrays = {{0, 1, kSize}, {8, 2, kSize}};
  const int64_t before = residentBytes();
  Chunk chunk = read(d);
  ASSERT_TRUE(chunk);
  EXPECT_LT(residentBytes() - before, int64_t{64} << 20);
  Bytes page(4096, 1);
  EXPECT_TRUE(writeChunkBytes(*chunk, false, 1, kSize - 4096, page));
  EXPECT_EQ(chunk->arrays()[1].bytes.data()[kSize - 4097], 0);
  EXPECT_EQ(chunk->arrays()[1].bytes.data()[kSize - 1], 1);
}

TEST_F(RemoteChunkTest, MemoryThatCannotBeHadRefusesTheBlock) {
#ifdef OT_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  // In a child whose address space is capped, a block of two 3 GiB arrays
  // is refused as a value; nothing escapes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{uint64_t{2} << 30, uint64_t{2} << 30};
    setrlimit(RLIMIT_AS, &limit);
    Described d;
    d.recordSize = 16;
    d.arrays = {{0, 1, uint64_t{3} << 30}, {8, 2, uint64_t{3} << 30}};
    Bytes bytes = d.bytes();
    uint32_t position = 0;
    KernelSourceStore store;
    LinkSources link;
    BlockDescriptionLimits unlimited{UINT64_MAX, 1 << 20};
    auto chunk = readBlockDescription(bytes, position, {}, 0, store, link, unlimited);
    _exit(!chunk && chunk.why() == kWhyOutOfMemory ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace ot
