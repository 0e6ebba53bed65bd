// DATA as the daemon receives it, against a daemon in this process over
// loopback TLS: the arrays go straight into the block (no frame buffer of
// their size is allocated on the way), an entry whose bytes miss their hash
// ends the link and leaves nothing in the cache, and the block-memory
// budget is charged as the bytes come, not when NEED asks for them. Global
// allocation is counted (runtime/testing/allocation_watch.h) while DATA
// travels.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "daemon/link/block_handlers.h"
#include "daemon/stores/slice_cache.h"
#include "daemon/testing/table_block.h"
#include "daemon/tests/daemon_fixture.h"
#include "protocol/array_entries.h"
#include "protocol/block_messages.h"
#include "protocol/testing/raw_frames.h"
#include "runtime/base/content_hash.h"
#include "runtime/testing/allocation_watch.h"
#include "runtime/testing/eventually.h"

namespace ot {
namespace {

using testing::Bytes;
using testing::OfferedBlock;
using testing::ProgramLinks;
using testing::TableBlock;
using testing::testTag;

constexpr int64_t kItems = 4096;
constexpr uint32_t kTableIndex = 1;  // TableBlock's arrays: x, the table, y

class DataReceiptTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    gpu().setTileBody(TableBlock::fakeDevice());
  }

  // PREPARE sent and NEED read: the list NEED asked for.
  static std::optional<Bytes> prepareUntilNeed(ProgramLinks& links, const OfferedBlock& offered) {
    if (!links.control->send(FrameKind::Prepare, offered.prepare(kItems))) return std::nullopt;
    return links.expect(FrameKind::Need);
  }

  // A new program's PREPARE and the DATA it then sends for the one array
  // NEED asks for, the table; none when a step failed.
  std::optional<Bytes> tableDataOfANewProgram(std::optional<ProgramLinks>& links,
                                              const OfferedBlock& offered) {
    links = program();
    if (!links) return std::nullopt;
    std::optional<Bytes> need = prepareUntilNeed(*links, offered);
    if (!need || readNeedList(*need).size() != 1) return std::nullopt;
    return offered.data(*need);
  }

  // Waits, bounded, until the budget's count reaches `bytes` (at least
  // that, or with `exactly` that alone).
  bool takenReaches(uint64_t bytes, bool exactly = false) {
    return testing::eventually([&] {
      const uint64_t taken = daemonState().blockMemory.taken();
      return exactly ? taken == bytes : taken >= bytes;
    });
  }
  // Waits, bounded, until the budget counts no block's bytes: only the idle
  // copies the pool keeps for later blocks.
  bool onlyIdleCopiesCounted() {
    return testing::eventually([&] {
      return daemonState().blockMemory.taken() == daemonState().blockCopies.idleResidentBytes();
    });
  }

};

// The table's entries: 1 and 4 MiB, and 8 MiB, which is long enough to be
// copied for the cache as it lands (a copy that must end with the entry).
class DataReceiptSizeTest : public DataReceiptTest,
                            public ::testing::WithParamInterface<int64_t> {};

INSTANTIATE_TEST_SUITE_P(Tables, DataReceiptSizeTest,
                         ::testing::Values(int64_t{1} << 18, int64_t{1} << 20, int64_t{2} << 20),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return std::to_string(info.param * 4 >> 20) + "MiB";
                         });

// An 8 MiB table as DATA: the cache keeps one copy of it, and nothing else
// of its size is allocated between DATA sent and ANSWER read (a frame
// buffer would add at least the table again). The tiles' results are the
// CPU's.
TEST_F(DataReceiptTest, ArraysLandInTheBlockWithNoFrameBufferOfTheirSize) {
  constexpr int64_t kTableBytes = int64_t{8} << 20;
  start();
  auto links = program();
  ASSERT_TRUE(links);
  TableBlock block(kItems, testTag(), "tbl", kTableBytes / 4);
  OfferedBlock offered(block, kItems);
  std::optional<Bytes> need = prepareUntilNeed(*links, offered);
  ASSERT_TRUE(need);
  ASSERT_EQ(readNeedList(*need).size(), 1u) << "the table; x and y come in tiles";
  const Bytes data = offered.data(*need);

  testing::resetAllocationWatch();
  const bool sent = links->control->send(FrameKind::Data, data);
  std::optional<Bytes> answer = links->expect(FrameKind::Answer);
  const uint64_t allocated = testing::allocatedBytes();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 1);
  EXPECT_LT(allocated, uint64_t{kTableBytes} * 3 / 2);

  ASSERT_TRUE(links->control->send(FrameKind::Tile, offered.tile(0, 0, kItems)));
  std::optional<Bytes> done = links->nextDone();
  ASSERT_TRUE(done);
  ASSERT_TRUE(offered.applyResult(*done));
  EXPECT_EQ(block.y(), block.expectedY());
  links->control->close();
  links->results->close();
  lines();
}

// A byte of the table changed in DATA: the link ends with its line, the
// cache has no table under its hash, and a next program is asked for the
// table again.
TEST_P(DataReceiptSizeTest, AnEntryMissingItsHashEndsTheLinkAndCachesNothingOfIt) {
  const int64_t kTableEntries = GetParam();
  start();
  TableBlock block(kItems, testTag(), "tbl", kTableEntries);
  OfferedBlock offered(block, kItems);
  const SliceKey tableKey =
      sliceCacheKey(sliceSourceFnv(block.sourceText()), false, kTableIndex, 0, kTableEntries * 4);
  {
    std::optional<ProgramLinks> links;
    std::optional<Bytes> asked = tableDataOfANewProgram(links, offered);
    ASSERT_TRUE(asked) << "a program, PREPARE, and NEED for the table alone";
    Bytes data = *asked;
    data.at(12 + 9 + 100) ^= 1;  // past ARRAYS' header and the entry's head
    ASSERT_TRUE(links->control->send(FrameKind::Data, data));
    EXPECT_TRUE(links->control->closedWithin(5000));
    EXPECT_TRUE(onlyIdleCopiesCounted()) << "the bad entry's charge given back";
  }
  const std::vector<NeedEntry> tableOnly{{kEntryArray, kTableIndex}};
  const Bytes table = offered.data(needPayload(tableOnly));  // ARRAYS with the table alone
  const uint64_t tableHash = contentHash(table.data() + 12 + 9, kTableEntries * 4);
  EXPECT_EQ(sliceCache().getCachedSlice(tableKey, tableHash), nullptr);
  {
    auto links = program();
    ASSERT_TRUE(links);
    std::optional<Bytes> need = prepareUntilNeed(*links, offered);
    ASSERT_TRUE(need);
    const std::vector<NeedEntry> asked = readNeedList(*need);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].index, kTableIndex);
    ASSERT_TRUE(links->control->send(FrameKind::Data, offered.data(*need)));
    std::optional<Bytes> answer = links->expect(FrameKind::Answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readAnswer(*answer).taken, 1);
    EXPECT_NE(sliceCache().getCachedSlice(tableKey, tableHash), nullptr);
    links->control->close();
    links->results->close();
  }
  std::vector<std::string> seen = lines();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(kArraysDoNotFit)), 1);
}

// An 8 MiB table that a full cache takes only by evicting: it is hashed as
// it lands with no copy made beside it, so a changed byte still ends the
// link with nothing cached, and the true table then goes into the cache.
TEST_F(DataReceiptTest, ALargeArrayForAFullCacheIsCheckedAsItLands) {
  constexpr int64_t kTableEntries = int64_t{2} << 20;  // 8 MiB
  start();
  SliceCache& cache = sliceCache();
  const int64_t capacity = cache.capacity();
  // Something of the table's size held, whatever ran before, so that a cache
  // with less room than the table still takes it by evicting.
  const std::vector<uint8_t> filler(kTableEntries * 4, 3);
  const SliceKey fillerKey = sliceCacheKey(0x0f111e7u, false, 0, 0, kTableEntries * 4);
  cache.putCachedBuffer(fillerKey, contentHash(filler.data(), filler.size()),
                        ByteBuffer(filler.begin(), filler.end()));
  ASSERT_GE(cache.heldBytes(), kTableEntries * 4);
  cache.setCapacity(cache.heldBytes() + (int64_t{4} << 20));  // no room for it without evicting
  TableBlock block(kItems, testTag(), "tbl", kTableEntries);
  OfferedBlock offered(block, kItems);
  const SliceKey tableKey =
      sliceCacheKey(sliceSourceFnv(block.sourceText()), false, kTableIndex, 0, kTableEntries * 4);
  const std::vector<NeedEntry> tableOnly{{kEntryArray, kTableIndex}};
  const Bytes table = offered.data(needPayload(tableOnly));
  const uint64_t tableHash = contentHash(table.data() + 12 + 9, kTableEntries * 4);
  for (const bool changed : {true, false}) {
    std::optional<ProgramLinks> links;
    std::optional<Bytes> asked = tableDataOfANewProgram(links, offered);
    ASSERT_TRUE(asked) << "a program, PREPARE, and NEED for the table alone";
    Bytes data = *asked;
    if (changed) data.at(data.size() - 5) ^= 1;  // in the last stretch
    ASSERT_TRUE(links->control->send(FrameKind::Data, data));
    if (changed) {
      EXPECT_TRUE(links->control->closedWithin(5000));
      EXPECT_EQ(cache.getCachedSlice(tableKey, tableHash), nullptr);
      continue;
    }
    std::optional<Bytes> answer = links->expect(FrameKind::Answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readAnswer(*answer).taken, 1);
    SliceBytes cached = cache.getCachedSlice(tableKey, tableHash);
    ASSERT_TRUE(cached);
    EXPECT_EQ(contentHash(cached->data(), cached->size()), tableHash);
    links->control->close();
    links->results->close();
  }
  cache.setCapacity(capacity);
  std::vector<std::string> seen = lines();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(kArraysDoNotFit)), 1);
}

// DATA's fields as the daemon walks them while they come: the first ARRAYS
// is the one read, every other field and stray byte is dropped, and a field
// whose length runs past the payload hides itself and every field after
// it. Each case's block is taken (an ARRAYS absent or ended early leaves
// the arrays as they are), the table is in the cache only when its ARRAYS
// was read, and the link stays in step.
TEST_F(DataReceiptTest, DataFieldsAreWalkedAsTheyComeAndTheLinkStaysInStep) {
  constexpr int64_t kTableEntries = 64;
  using Build = Bytes (*)(const Bytes& arrays);
  struct Case {
    const char* what;
    Build payload;
    bool cached;
  };
  const Case cases[] = {
      {"a field before ARRAYS",
       [](const Bytes& arrays) {
         return testing::PayloadBuilder()
             .field("EXTRA", Bytes(100, 7))
             .field("ARRAYS", arrays)
             .bytes();
       },
       true},
      {"a second ARRAYS and stray bytes after the first",
       [](const Bytes& arrays) {
         return testing::PayloadBuilder()
             .field("ARRAYS", arrays)
             .field("ARRAYS", Bytes(arrays.size(), 9))
             .raw(Bytes(7, 1))
             .bytes();
       },
       true},
      {"an empty first ARRAYS",
       [](const Bytes& arrays) {
         return testing::PayloadBuilder().field("ARRAYS", {}).field("ARRAYS", arrays).bytes();
       },
       false},
      {"ARRAYS running past the payload",
       [](const Bytes& arrays) {
         return testing::PayloadBuilder()
             .lyingField("ARRAYS", static_cast<uint32_t>(arrays.size() + 4), arrays)
             .bytes();
       },
       false},
      {"a field running past the payload before ARRAYS",
       [](const Bytes& arrays) {
         return testing::PayloadBuilder()
             .lyingField("EXTRA", 0xFFFFu, Bytes(8, 7))
             .field("ARRAYS", arrays)
             .bytes();
       },
       false},
  };
  start();
  auto links = program();
  ASSERT_TRUE(links);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableBlock block(kItems, testTag() + " " + c.what, "tbl", kTableEntries);
    OfferedBlock offered(block, kItems);
    std::optional<Bytes> need = prepareUntilNeed(*links, offered);
    ASSERT_TRUE(need);
    ASSERT_EQ(readNeedList(*need).size(), 1u);
    const Bytes data = offered.data(*need);
    std::optional<ByteView> arrays = readDataArrays(data);
    ASSERT_TRUE(arrays);
    const uint64_t tableHash = contentHash(arrays->data() + kDataEntryHeadBytes, kTableEntries * 4);
    const Bytes payload = c.payload(Bytes(arrays->begin(), arrays->end()));
    ASSERT_TRUE(links->control->sendRaw(testing::frameBytes("DATA", payload)));
    std::optional<Bytes> answer = links->expect(FrameKind::Answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readAnswer(*answer).taken, 1);
    const SliceKey tableKey =
        sliceCacheKey(sliceSourceFnv(block.sourceText()), false, kTableIndex, 0, kTableEntries * 4);
    EXPECT_EQ(sliceCache().getCachedSlice(tableKey, tableHash) != nullptr, c.cached);
    ASSERT_TRUE(links->control->send(FrameKind::Finish));
    ASSERT_TRUE(links->ping()) << "the frame's every byte was read";
  }
  links->control->close();
  links->results->close();
  std::vector<std::string> seen = lines();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(kArraysDoNotFit)), 0);
}

// NEED asks for a 4 MiB table; the budget holds none of it until its bytes
// come, and then no more than a piece (64 KiB) ahead of them. A second
// program's block takes the budget while the first has sent nothing: the
// first's bytes then find no room, are dropped as they come, and its block
// is busy with the link still in step.
TEST_F(DataReceiptTest, TheBudgetIsChargedAsDataComes) {
  constexpr int64_t kTableEntries = int64_t{4} << 18;  // 4 MiB
  constexpr uint64_t kTableBytes = uint64_t{kTableEntries} * 4;
  start();
  daemonState().blockMemory.setCapacity(kTableBytes + kTableBytes / 3);
  TableBlock first(kItems, testTag() + " first", "tbl", kTableEntries);
  OfferedBlock firstOffered(first, kItems);
  auto links = program();
  ASSERT_TRUE(links);
  std::optional<Bytes> need = prepareUntilNeed(*links, firstOffered);
  ASSERT_TRUE(need);
  ASSERT_EQ(readNeedList(*need).size(), 1u);
  EXPECT_EQ(daemonState().blockMemory.taken(), 0u) << "NEED sent, no byte of DATA come";

  // Its header and the first 2 MiB of the table.
  const Bytes data = firstOffered.data(*need);
  const Bytes header = testing::frameHeader("DATA", static_cast<uint32_t>(data.size()));
  const size_t partBytes = 12 + 9 + (size_t{2} << 20);
  ASSERT_TRUE(links->control->sendRaw(header));
  ASSERT_TRUE(links->control->sendRaw(std::span(data).first(partBytes)));
  ASSERT_TRUE(takenReaches(uint64_t{2} << 20));
  EXPECT_LE(daemonState().blockMemory.taken(), (uint64_t{2} << 20) + (uint64_t{64} << 10))
      << "at most a piece ahead of what came";
  ASSERT_TRUE(links->control->sendRaw(std::span(data).subspan(partBytes)));
  std::optional<Bytes> answer = links->expect(FrameKind::Answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(readAnswer(*answer).taken, 1);
  EXPECT_EQ(daemonState().blockMemory.taken(), kTableBytes);
  ASSERT_TRUE(links->control->send(FrameKind::Finish));
  ASSERT_TRUE(links->ping());
  EXPECT_EQ(daemonState().blockMemory.taken(), 0u);

  // Asked for while the budget could grant it, taken by another block
  // before a byte came.
  TableBlock again(kItems, testTag() + " again", "tbl", kTableEntries);
  OfferedBlock againOffered(again, kItems);
  need = prepareUntilNeed(*links, againOffered);
  ASSERT_TRUE(need);
  ASSERT_EQ(readNeedList(*need).size(), 1u);
  {
    auto other = program();
    ASSERT_TRUE(other);
    TableBlock second(kItems, testTag() + " second", "tbl", kTableEntries);
    OfferedBlock secondOffered(second, kItems);
    ASSERT_EQ(testing::prepareBlock(*other, secondOffered, kItems), 1);
    ASSERT_TRUE(links->control->send(FrameKind::Data, againOffered.data(*need)));
    answer = links->expect(FrameKind::Answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readAnswer(*answer).taken, static_cast<uint8_t>(Taken::Busy));
    EXPECT_TRUE(links->ping()) << "the dropped bytes leave the link in step";
    EXPECT_EQ(daemonState().blockMemory.taken(), kTableBytes) << "the other's only";
    other->control->close();
    other->results->close();
  }
  links->control->close();
  links->results->close();
  std::vector<std::string> seen = lines();
  const std::string busy = "otd: tbl: busy, blocks hold the daemon's block memory";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), busy), 1);
}

// A link that ends in the middle of DATA's bytes gives back what they were
// charged, and the cache keeps nothing of them.
TEST_P(DataReceiptSizeTest, ALinkEndingInsideDataGivesItsChargeBack) {
  const int64_t kTableEntries = GetParam();
  start();
  TableBlock block(kItems, testTag(), "tbl", kTableEntries);
  const SliceKey tableKey =
      sliceCacheKey(sliceSourceFnv(block.sourceText()), false, kTableIndex, 0, kTableEntries * 4);
  OfferedBlock offered(block, kItems);
  auto links = program();
  ASSERT_TRUE(links);
  std::optional<Bytes> need = prepareUntilNeed(*links, offered);
  ASSERT_TRUE(need);
  const Bytes data = offered.data(*need);
  const Bytes header = testing::frameHeader("DATA", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(links->control->sendRaw(header));
  const auto half = static_cast<size_t>(kTableEntries * 2);  // of the table's bytes
  ASSERT_TRUE(links->control->sendRaw(std::span(data).first(12 + 9 + half)));
  ASSERT_TRUE(takenReaches(half));
  links->control->close();
  links->results->close();
  EXPECT_TRUE(onlyIdleCopiesCounted());
  lines();
  EXPECT_EQ(sliceCache().cachedSliceHash(tableKey), 0u);
}

}  // namespace
}  // namespace ot
