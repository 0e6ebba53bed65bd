#include "par/worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace ot {
namespace {

// A worker that overrides nothing.
class BareWorker final : public ParWorker {};

TEST(ParWorkerDefaults, AWorkerThatOverridesNothing) {
  BareWorker worker;
  ParChunk block;
  ParTile tile(0, 0, 10);
  auto shared = std::make_shared<ParTile>(0, 0, 10);
  SourceView text = "// otrun cpu";
  EXPECT_EQ(worker.cachedSavingsMicros(tile), 0);
  EXPECT_FALSE(worker.isLost());
  EXPECT_EQ(worker.depth(), 1);
  EXPECT_EQ(worker.tileFloor(), 1);
  EXPECT_FALSE(worker.takesBlock(block, text, nullptr));
  EXPECT_EQ(worker.name(), "");
  EXPECT_EQ(worker.busyMicros(), -1);
  EXPECT_TRUE(worker.takeOrphanTiles().empty());
  uint64_t total = 1;
  uint64_t free = 1;
  worker.deviceMemory(total, free);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
  EXPECT_EQ(worker.pollTile(), nullptr);
  EXPECT_TRUE(worker.prepareBlock(block, text, nullptr, 1024));
  EXPECT_TRUE(worker.isUsable(0));
  std::optional<SourceView> picked = worker.pickSource(text);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->data(), text.data());  // the same text, not a copy
  EXPECT_EQ(picked->size(), text.size());
  EXPECT_FALSE(worker.issueTile(shared, block, text, nullptr));
  EXPECT_FALSE(shared->done);
  EXPECT_EQ(shared->worker, nullptr);
  EXPECT_EQ(worker.tileItemCap(ParLayout{}), 0);
  EXPECT_EQ(worker.waitHandle(), -1);
  EXPECT_FALSE(worker.waitTile(tile));
  EXPECT_FALSE(worker.isGpu());
  EXPECT_EQ(worker.partner, nullptr);
}

TEST(ParTile, ANewTileHasOnlyItsRange) {
  ParTile tile(-3, 5, 9);
  EXPECT_EQ(tile.describe(), "<ParTile>(-3, 5, 9, 0, 0, 0, 0, 0)");
  EXPECT_EQ(tile.result, nullptr);
  EXPECT_FALSE(tile.partials.has_value());
  EXPECT_EQ(tile.worker, nullptr);
  for (uint64_t hash : tile.sliceHashes) EXPECT_EQ(hash, 0u);
  tile.done = true;
  tile.micros = -7;
  tile.hashCount = 32;
  EXPECT_EQ(tile.describe(), "<ParTile>(-3, 5, 9, 1, 0, -7, 32, 0)");
}

// Answers takesBlock with a fixed value and counts the questions.
class FixedWorker final : public ParWorker {
 public:
  explicit FixedWorker(bool takes) : takes_(takes) {}
  bool takesBlock(ParChunk&, SourceView, ParLayout*) override {
    ++asked;
    return takes_;
  }
  int asked = 0;

 private:
  bool takes_;
};

struct PartnerCase {
  bool own;
  int partner;  // -1: no partner; 0 or 1: the partner's answer
  bool answer;
  friend std::ostream& operator<<(std::ostream& out, const PartnerCase& c) {
    return out << "own " << c.own << " partner " << c.partner;
  }
};

class WorkerTakesBlockTable : public ::testing::TestWithParam<PartnerCase> {};

TEST_P(WorkerTakesBlockTable, StandsAsideForItsPartner) {
  const PartnerCase& c = GetParam();
  FixedWorker worker(c.own);
  std::shared_ptr<FixedWorker> partner;
  if (c.partner >= 0) {
    partner = std::make_shared<FixedWorker>(c.partner == 1);
    worker.partner = partner;
  }
  ParChunk block;
  EXPECT_EQ(workerTakesBlock(worker, block, "", nullptr), c.answer);
  EXPECT_EQ(worker.asked, 1);
  if (partner) {
    EXPECT_EQ(partner->asked, c.own ? 1 : 0);  // asked only when it matters
  }
}

INSTANTIATE_TEST_SUITE_P(OwnByPartner, WorkerTakesBlockTable,
                         ::testing::Values(PartnerCase{false, -1, false}, PartnerCase{true, -1, true},
                                           PartnerCase{false, 0, false}, PartnerCase{false, 1, false},
                                           PartnerCase{true, 0, true}, PartnerCase{true, 1, false}));

}  // namespace
}  // namespace ot
