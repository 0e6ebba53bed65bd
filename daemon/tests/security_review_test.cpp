// Every hostile block frame of the security review, each against a fresh
// daemon in this process: descriptions that break the decoder's limits
// (17 arrays, a slot at R - 7), kernel headers the description does not
// bear out (a slot elsewhere, element size 0), HASHES and DATA entries that
// name no array, the wrong size, twice or with bytes that do not match
// their hash, a TILE of 0 items, tile ranges outside the block and slices
// past their array. None may crash the daemon (the sanitizer builds run
// them too); each ends its link with its line or is declined, and the
// daemon then serves the next program.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "daemon/testing/table_block.h"
#include "daemon/tests/daemon_fixture.h"
#include "protocol/array_entries.h"
#include "protocol/block_messages.h"
#include "protocol/testing/raw_frames.h"
#include "protocol/testing/spelled_description.h"
#include "protocol/tile_records.h"
#include "runtime/base/content_hash.h"

namespace ot::security_review_test {
namespace {

using testing::Bytes;
using testing::OfferedBlock;
using testing::ProgramLinks;
using testing::SpelledDescription;
using testing::TableBlock;

constexpr int64_t kItems = 8192;
constexpr uint64_t kArrayBytes = kItems * 4;

const std::string kArraysLine = "otd: a block's arrays do not fit its description; closing";
const std::string kSlicesLine = "otd: a tile's slices do not fit its block; closing";

// The test block as the program would describe it, spelled out so a row
// can change any item; `tokens` replaces the kernel header's.
SpelledDescription spelled(const TableBlock& block,
                           std::string_view tokens = TableBlock::kHeaderTokens) {
  static const uint32_t kWords[] = {0x07230203, 0x00010000, 0, 1, 0};
  SpelledDescription d;
  d.name = "tbl";
  std::string source = std::string(block.sourceText().substr(0, sourceTextLength(block.sourceText())));
  if (tokens != TableBlock::kHeaderTokens) {
    source = examples::SourceBuilder().spirvSection("// par hostile", tokens, kWords).bytes();
  }
  d.source = source;
  d.recordSize = 48;
  d.record = Bytes(48, 0);
  d.arrays = {{24, 0, kArrayBytes, 1, 1, 0}, {32, 1, 64, 1, 0, 0}, {40, 2, kArrayBytes, 0, 1, 0}};
  return d;
}

// HOLDS carries the description without the record.
Bytes holdsOf(SpelledDescription d) {
  d.record.clear();
  return holdsPayload(d.bytes());
}

Bytes hashEntries(std::initializer_list<HashEntry> entries) {
  Bytes bytes;
  for (const HashEntry& e : entries) appendHashEntry(bytes, e);
  return bytes;
}

struct Hostile {
  TableBlock& block;
  OfferedBlock& offered;
  ProgramLinks& links;

  bool send(FrameKind kind, const Bytes& payload) { return links.control->send(kind, payload); }
  // PREPARE with these HASHES; true when a NEED came back.
  bool prepareWith(const Bytes& hashes, uint64_t tileItems = 4096) {
    const Bytes description = spelled(block).bytes();  // PREPARE's view needs it kept
    Prepare prepare{description, 0, tileItems, kItems, hashes};
    return send(FrameKind::Prepare, preparePayload(prepare)) &&
           links.expect(FrameKind::Need, 5000).has_value();
  }
  // A valid preparation, then a TILE of these fields.
  void tileWith(int64_t lo, int64_t hi, const Bytes& slices) {
    ASSERT_EQ(testing::prepareBlock(links, offered, 4096), 1);
    send(FrameKind::Tile, tilePayload(0, lo, hi, slices));
  }
  // The slices of a valid tile [lo, hi), as the program writes them.
  Bytes slicesOf(int64_t lo, int64_t hi) {
    const Bytes tile = offered.tile(0, lo, hi);
    const std::span<const uint8_t> slices = *readTile(tile).slices;
    return Bytes(slices.begin(), slices.end());
  }
};

struct Row {
  const char* name;
  std::function<void(Hostile&)> send;
  std::string line;     // the line that ends the link; "" when declined instead
  int taken = -1;       // with no line: the ANSWER expected
};

// The test block's whole table, as DATA carries it.
Bytes tableBytes() {
  Bytes bytes(64);
  for (int i = 0; i < 16; ++i) {
    const float value = static_cast<float>(i + 1);
    std::memcpy(bytes.data() + 4 * i, &value, 4);
  }
  return bytes;
}

uint64_t tableHash() { return contentHash(tableBytes().data(), 64); }

std::vector<Row> rows() {
  std::vector<Row> all;
  all.push_back({"seventeen_arrays", [](Hostile& h) {
                   SpelledDescription d = spelled(h.block);
                   while (d.arrays.size() < 17) d.arrays.push_back({0, 9, 4, 1, 0, 0});
                   for (size_t i = 0; i < d.arrays.size(); ++i) d.arrays[i].offset = static_cast<uint32_t>(8 * i);
                   d.recordSize = 8 * 17;
                   d.record = Bytes(d.recordSize, 0);
                   h.send(FrameKind::Holds, holdsOf(d));
                 }, kArraysLine});
  all.push_back({"seventeen_arrays_counted_not_sent", [](Hostile& h) {
                   SpelledDescription d = spelled(h.block);
                   d.arrayCount = 17;
                   h.send(FrameKind::Holds, holdsOf(d));
                 }, kArraysLine});
  all.push_back({"slot_at_r_minus_7", [](Hostile& h) {
                   SpelledDescription d = spelled(h.block);
                   d.arrays[2].offset = 48 - 7;
                   h.send(FrameKind::Holds, holdsOf(d));
                 }, kArraysLine});
  all.push_back({"slot_at_r_minus_7_at_prepare", [](Hostile& h) {
                   SpelledDescription d = spelled(h.block);
                   d.arrays[2].offset = 48 - 7;
                   const Bytes description = d.bytes();
                   Prepare prepare{description, 0, 4096, kItems, std::nullopt};
                   h.send(FrameKind::Prepare, preparePayload(prepare));
                 }, kArraysLine});
  // The header puts array 2's address at byte 24, where the description has
  // array 0's copy: a kernel would read and write the wrong copy.
  all.push_back({"header_against_the_description", [](Hostile& h) {
                   h.send(FrameKind::Holds,
                          holdsOf(spelled(h.block, " size=48 buf=24:2:4 buf=32:1:4 buf=40:0:4 fp=0:1:0:1 fp=2:1:0:1")));
                 }, "", 0});
  all.push_back({"header_record_larger_than_described", [](Hostile& h) {
                   h.send(FrameKind::Holds,
                          holdsOf(spelled(h.block, " size=4096 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=2:1:0:1")));
                 }, "", 0});
  all.push_back({"element_size_0", [](Hostile& h) {
                   h.send(FrameKind::Holds,
                          holdsOf(spelled(h.block, " size=48 buf=24:0:0 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=2:1:0:1")));
                 }, "", 0});
  all.push_back({"tile_of_0_items", [](Hostile& h) { h.prepareWith({}, 0); }, kArraysLine});
  all.push_back({"hash_entry_index_past_the_arrays", [](Hostile& h) {
                   h.prepareWith(hashEntries({{0, 3, 64, 0}}));
                 }, kArraysLine});
  all.push_back({"hash_entry_buffer_index_with_no_buffers", [](Hostile& h) {
                   h.prepareWith(hashEntries({{1, 0, 64, 0}}));
                 }, kArraysLine});
  all.push_back({"hash_entry_of_another_kind", [](Hostile& h) {
                   h.prepareWith(hashEntries({{7, 1, 64, 0}}));
                 }, kArraysLine});
  all.push_back({"hash_entry_of_another_length", [](Hostile& h) {
                   h.prepareWith(hashEntries({{0, 1, 65, 0}}));
                 }, kArraysLine});
  all.push_back({"hash_entry_twice", [](Hostile& h) {
                   h.prepareWith(hashEntries({{0, 1, 64, 1}, {0, 1, 64, 2}}));
                 }, kArraysLine});
  auto data = [](Hostile& h, uint8_t kind, uint32_t index, const Bytes& bytes) {
    if (!h.prepareWith(hashEntries({{0, 1, 64, tableHash()}}))) return;
    Bytes arrays;
    appendDataEntry(arrays, kind, index, bytes);
    h.send(FrameKind::Data, testing::PayloadBuilder().field("ARRAYS", arrays).bytes());
  };
  const Bytes table = tableBytes();
  all.push_back({"data_entry_for_another_array", [=](Hostile& h) { data(h, 0, 0, table); },
                 kArraysLine});
  all.push_back({"data_entry_of_another_kind", [=](Hostile& h) { data(h, 1, 1, table); },
                 kArraysLine});
  all.push_back({"data_entry_short", [=](Hostile& h) {
                   data(h, 0, 1, Bytes(table.begin(), table.begin() + 60));
                 }, kArraysLine});
  all.push_back({"data_bytes_not_of_their_hash", [=](Hostile& h) {
                   Bytes other = table;
                   other[5] ^= 1;
                   data(h, 0, 1, other);
                 }, kArraysLine});
  all.push_back({"data_entry_past_arrays", [](Hostile& h) {
                   if (!h.prepareWith(hashEntries({{0, 1, 64, tableHash()}}))) return;
                   Bytes arrays = testing::join({Bytes{0}, testing::le32(1), testing::le32(64), Bytes(10, 0)});
                   h.send(FrameKind::Data, testing::PayloadBuilder().field("ARRAYS", arrays).bytes());
                 }, kArraysLine});
  all.push_back({"tile_lo_equals_hi", [](Hostile& h) { h.tileWith(4096, 4096, h.slicesOf(0, 4096)); },
                 kSlicesLine});
  all.push_back({"tile_lo_above_hi", [](Hostile& h) { h.tileWith(4096, 0, h.slicesOf(0, 4096)); },
                 kSlicesLine});
  all.push_back({"tile_below_0", [](Hostile& h) { h.tileWith(-4096, 0, h.slicesOf(0, 4096)); },
                 kSlicesLine});
  all.push_back({"tile_past_n", [](Hostile& h) { h.tileWith(kItems, kItems + 1, h.slicesOf(0, 1)); },
                 kSlicesLine});
  all.push_back({"tile_longer_than_tile", [](Hostile& h) { h.tileWith(0, 4097, h.slicesOf(0, 4097)); },
                 kSlicesLine});
  all.push_back({"tile_without_slices", [](Hostile& h) {
                   ASSERT_EQ(testing::prepareBlock(h.links, h.offered, 4096), 1);
                   h.send(FrameKind::Tile, testing::PayloadBuilder().u64("INDEX", 0).u64("LO", 0).u64("HI", 1).bytes());
                 }, kSlicesLine});
  all.push_back({"slice_offset_2_63_minus_1", [](Hostile& h) {
                   Bytes slices;
                   const Bytes one(4, 7);
                   appendPresentSlice(slices, std::numeric_limits<int64_t>::max(),
                                      contentHash(one.data(), one.size()), one);
                   appendPresentSlice(slices, 0, contentHash(one.data(), one.size()), one);
                   h.tileWith(0, 1, slices);
                 }, kSlicesLine});
  all.push_back({"slice_past_its_array", [](Hostile& h) {
                   Bytes slices;
                   const Bytes eight(8, 7);
                   appendPresentSlice(slices, kArrayBytes - 4, contentHash(eight.data(), eight.size()), eight);
                   appendPresentSlice(slices, 0, contentHash(eight.data(), eight.size()), eight);
                   h.tileWith(0, 1, slices);
                 }, kSlicesLine});
  return all;
}

class SecurityReviewTable : public testing::DaemonTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    gpu().setTileBody(TableBlock::fakeDevice());
  }
};

TEST_P(SecurityReviewTable, EndsOrDeclinesAndTheDaemonServesTheNextProgram) {
  const Row& row = GetParam();
  start();
  TableBlock block(kItems, std::string("review-") + row.name);
  OfferedBlock offered(block, kItems);
  {
    auto links = program();
    ASSERT_TRUE(links);
    Hostile hostile{block, offered, *links};
    row.send(hostile);
    if (row.line.empty()) {
      auto answer = links->expect(FrameKind::Answer, 5000);
      ASSERT_TRUE(answer);
      EXPECT_EQ(readAnswer(*answer).taken, row.taken);
      EXPECT_TRUE(links->ping()) << "a declined block leaves the link as it was";
    } else {
      EXPECT_TRUE(links->control->closedWithin(5000));
      EXPECT_FALSE(links->nextDone(200));
    }
  }
  {
    auto next = program();
    ASSERT_TRUE(next) << "the daemon serves the next program";
    ASSERT_EQ(testing::prepareBlock(*next, offered, 4096), 1);
    ASSERT_TRUE(next->control->send(FrameKind::Tile, offered.tile(0, 0, 4096)));
    auto done = next->nextDone();
    ASSERT_TRUE(done);
    EXPECT_TRUE(offered.applyResult(*done));
  }
  std::vector<std::string> seen = lines();
  if (!row.line.empty()) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), row.line), 1);
  } else {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "otd: tbl declined"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Review, SecurityReviewTable, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ot::security_review_test
