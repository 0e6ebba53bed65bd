#include "par/chunk.h"

#include <cstring>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

// The type of the object itself, as typeid gives it for a reference.
const std::type_info& dynamicType(const ParChunk& chunk) { return typeid(chunk); }

using Calls = std::vector<std::pair<int64_t, int64_t>>;

// A block whose record holds an 8-byte counter at byte 24 that resetArgs
// zeroes and mergeArgs adds; every body call is noted in a shared list.
class CountingBlock : public ParBodyChunkOf<CountingBlock> {
 public:
  CountingBlock(std::vector<uint8_t> record, std::shared_ptr<Calls> calls)
      : ParBodyChunkOf(std::move(record), "counting"), calls(std::move(calls)) {}

  void body(uint8_t* record, int64_t lo, int64_t hi) override {
    calls->emplace_back(lo, hi);
    add(record, hi - lo);
  }
  void runWithArgs(uint8_t* record, int64_t lo, int64_t hi) override { body(record, lo, hi); }
  void mergeArgs(uint8_t* destination, const uint8_t* source) override {
    add(destination, counter(source));
  }
  void resetArgs(uint8_t* record) override { std::memset(record + 24, 0, 8); }

  static int64_t counter(const uint8_t* record) {
    int64_t value;
    std::memcpy(&value, record + 24, sizeof value);
    return value;
  }
  static void add(uint8_t* record, int64_t amount) {
    int64_t value = counter(record) + amount;
    std::memcpy(record + 24, &value, sizeof value);
  }

  std::shared_ptr<Calls> calls;
};

// Derives from a block class without naming itself to ParBodyChunkOf: a
// clone could only be of the wrong class, so there is none.
class ForgetfulBlock : public CountingBlock {
 public:
  using CountingBlock::CountingBlock;
};

// A host-side block of its own class.
class HostBlock : public ParBodyChunkOf<HostBlock, ParHostBodyChunk> {
 public:
  using ParBodyChunkOf::ParBodyChunkOf;
};

// Overrides nothing at all.
class BareChunk : public ParChunk {};

std::vector<uint8_t> recordWithCounter(int64_t counter, size_t size = 32) {
  std::vector<uint8_t> record(size, 0xAB);
  std::memcpy(record.data() + 24, &counter, sizeof counter);
  return record;
}

TEST(ParChunkClone, BodyChunkCloneIsSameClassWithFreshRangeAndResetRecord) {
  auto calls = std::make_shared<Calls>();
  CountingBlock block(recordWithCounter(41), calls);
  block.start = 5;
  block.end = 9;
  std::shared_ptr<ParChunk> clone = block.clone();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(dynamicType(*clone), typeid(CountingBlock));
  EXPECT_EQ(clone->start, 0);
  EXPECT_EQ(clone->end, 0);
  auto& copy = static_cast<CountingBlock&>(*clone);
  EXPECT_EQ(CountingBlock::counter(copy.args.data()), 0);  // reset
  EXPECT_EQ(copy.args[0], 0xAB);                          // the rest copied
  EXPECT_EQ(copy.calls, calls);                           // fields kept
  EXPECT_NE(copy.args.data(), block.args.data());         // its own record
  copy.args[0] = 0;
  EXPECT_EQ(block.args[0], 0xAB);
  EXPECT_EQ(CountingBlock::counter(block.args.data()), 41);
}

TEST(ParChunkClone, ChunksThatCannotCopyThemselvesHaveNoClone) {
  EXPECT_EQ(BareChunk().clone(), nullptr);
  ForgetfulBlock forgetful(recordWithCounter(1), std::make_shared<Calls>());
  EXPECT_EQ(forgetful.clone(), nullptr);
}

TEST(ParChunkClone, PlainBodyAndHostBodyChunksCloneAsTheirOwnClass) {
  ParBodyChunk body(std::vector<uint8_t>(24, 7), "body");
  ParHostBodyChunk host(std::vector<uint8_t>(24, 7), "host");
  std::shared_ptr<ParChunk> bodyClone = body.clone();
  std::shared_ptr<ParChunk> hostClone = host.clone();
  ASSERT_NE(bodyClone, nullptr);
  ASSERT_NE(hostClone, nullptr);
  EXPECT_EQ(dynamicType(*bodyClone), typeid(ParBodyChunk));
  EXPECT_EQ(dynamicType(*hostClone), typeid(ParHostBodyChunk));
  EXPECT_EQ(hostClone->blockName(), "host");
  HostBlock hostBlock(std::vector<uint8_t>(24, 7), "hostBlock");
  std::shared_ptr<ParChunk> hostBlockClone = hostBlock.clone();
  ASSERT_NE(hostBlockClone, nullptr);
  EXPECT_EQ(dynamicType(*hostBlockClone), typeid(HostBlock));
  EXPECT_EQ(static_cast<ParBodyChunk&>(*hostClone).args, std::vector<uint8_t>(24, 7));
}

TEST(ParChunkMerge, MergeFoldsCloneAndIgnoresOthers) {
  auto calls = std::make_shared<Calls>();
  CountingBlock block(recordWithCounter(10), calls);
  std::shared_ptr<ParChunk> clone = block.clone();
  clone->start = 0;
  clone->end = 7;
  clone->run();
  block.merge(*clone);
  EXPECT_EQ(CountingBlock::counter(block.args.data()), 17);
  BareChunk bare;
  block.merge(bare);  // not of the body family
  EXPECT_EQ(CountingBlock::counter(block.args.data()), 17);

  ParBodyChunk plain(recordWithCounter(3), "plain");
  ParBodyChunk other(recordWithCounter(99), "plain");
  std::vector<uint8_t> before = plain.args;
  plain.merge(other);  // empty mergeArgs
  EXPECT_EQ(plain.args, before);
}

TEST(ParChunkArgsBase, WritesRangeOnlyIntoRecordsThatHoldIt) {
  for (size_t size : {0u, 8u, 16u, 23u, 24u, 40u}) {
    SCOPED_TRACE(size);
    ParBodyChunk block(std::vector<uint8_t>(size, 0xEE), "block");
    block.start = 5;
    block.end = 9;
    uint8_t* base = block.argsBase();
    EXPECT_EQ(base, block.args.data());
    EXPECT_EQ(block.argsBytes(), static_cast<int64_t>(size));
    if (size < 24) {
      EXPECT_EQ(block.args, std::vector<uint8_t>(size, 0xEE));
      continue;
    }
    int64_t start, end;
    std::memcpy(&start, base + 8, 8);
    std::memcpy(&end, base + 16, 8);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 9);
    EXPECT_EQ(base[7], 0xEE);
    if (size > 24) {
      EXPECT_EQ(base[24], 0xEE);
    }
  }
}

TEST(ParChunkDefaults, BaseAnswers) {
  BareChunk bare;
  bare.start = -3;
  bare.end = 12;
  EXPECT_EQ(bare.blockName(), "par");
  EXPECT_EQ(bare.describe(), "<ParChunk>(-3, 12)");
  EXPECT_TRUE(bare.sourceText().empty());
  EXPECT_EQ(bare.arrayBytes(0), -1);
  EXPECT_EQ(bare.globalBytes("g"), -1);
  EXPECT_EQ(bare.globalAddress("g"), 0u);
  EXPECT_EQ(bare.argsBytes(), -1);
  EXPECT_EQ(bare.argsBase(), reinterpret_cast<uint8_t*>(&bare));
  EXPECT_FALSE(bare.defersReduction());
  EXPECT_FALSE(bare.hasDescribedArrays());
  EXPECT_EQ(ParBodyChunk({}, "named").blockName(), "named");
}

class PieceListTest : public ::testing::Test {
 protected:
  PieceListTest() {
    owner = std::make_shared<CountingBlock>(recordWithCounter(0), calls);
    auto list = std::make_shared<ParPieceListChunk::Pieces>();
    for (int64_t k = 0; k < 4; ++k) {
      std::shared_ptr<ParChunk> piece = owner->clone();
      piece->start = 10 * k;
      piece->end = 10 * k + 10;
      list->push_back(piece);
    }
    pieces = list;
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<CountingBlock> owner;
  std::shared_ptr<const ParPieceListChunk::Pieces> pieces;
};

TEST_F(PieceListTest, RunsItsPieceRangeWithPieceRecordsOrThePiecesThemselves) {
  struct Case {
    const char* name;
    int64_t start, end;
    size_t records;  // per-piece records given (none when 0)
    Calls calls;
  };
  const Case cases[] = {
      {"empty range", 2, 2, 0, {}},
      {"inverted range", 3, 1, 0, {}},
      {"pieces themselves", 1, 3, 0, {{10, 20}, {20, 30}}},
      {"past the last piece", 3, 9, 0, {{30, 40}}},
      {"with records", 0, 4, 4, {{0, 10}, {10, 20}, {20, 30}, {30, 40}}},
      {"fewer records than pieces", 0, 3, 1, {{0, 10}, {10, 20}, {20, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls->clear();
    std::shared_ptr<ParPieceListChunk::Records> records;
    if (c.records > 0) {
      records = std::make_shared<ParPieceListChunk::Records>(c.records, recordWithCounter(0));
    }
    ParPieceListChunk list(owner, pieces, records);
    list.start = c.start;
    list.end = c.end;
    list.run();
    EXPECT_EQ(*calls, c.calls);
    if (records) {
      // Records given were run through the owner, so the pieces' own stay 0.
      EXPECT_EQ(CountingBlock::counter((*records)[0].data()), c.start == 0 ? 10 : 0);
      EXPECT_EQ(CountingBlock::counter(static_cast<CountingBlock&>(*(*pieces)[0]).args.data()),
                c.records > 0 ? 0 : 10);
    }
  }
}

TEST_F(PieceListTest, CloneSharesAndNamesAfterOwner) {
  auto records = std::make_shared<ParPieceListChunk::Records>();
  ParPieceListChunk list(owner, pieces, records);
  list.start = 1;
  list.end = 2;
  std::shared_ptr<ParChunk> clone = list.clone();
  auto& copy = static_cast<ParPieceListChunk&>(*clone);
  EXPECT_EQ(copy.start, 0);
  EXPECT_EQ(copy.end, 0);
  EXPECT_EQ(copy.owner, owner);
  EXPECT_EQ(copy.pieces, pieces);
  EXPECT_EQ(copy.pieceArgs, records);
  EXPECT_EQ(list.blockName(), "counting");
  EXPECT_EQ(list.argsBase(), reinterpret_cast<uint8_t*>(&list));
}

}  // namespace
}  // namespace ot
