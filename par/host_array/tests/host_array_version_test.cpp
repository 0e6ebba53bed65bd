// Host-array versions: stable until a write, a bump, a disarm or a new
// array; -1 where nothing can be watched; the oldest of 64 pairs evicted;
// noteBlockWrites bumping what a layout says a block writes.
#include "par/host_array/host_array_version.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "par/host_array/host_array.h"
#include "par/host_array/host_array_watch.h"
#include "par/layout.h"

namespace ot {
namespace {

class HostArrayVersionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { setLargeArraysOnHeapForTesting(GetParam()); }
  void TearDown() override { setLargeArraysOnHeapForTesting(false); }

  static LargeArrayPtr newArray() { return LargeArrayPtr(allocLargeArray(65536, 1, nullptr)); }
};

INSTANTIATE_TEST_SUITE_P(Placement, HostArrayVersionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Heap" : "Twin"; });

TEST_P(HostArrayVersionTest, StaysUntilAWriteAndGrowsAfterOne) {
  LargeArrayPtr owner = newArray();
  auto* array = static_cast<volatile unsigned char*>(owner.get());
  int64_t first = hostArrayVersion(owner.get());
  ASSERT_GT(first, 0);
  EXPECT_EQ(hostArrayVersion(owner.get()), first);
  EXPECT_EQ(array[1000], 0);  // reading changes nothing
  EXPECT_EQ(hostArrayVersion(owner.get()), first);

  array[1000] = 42;
  EXPECT_EQ(array[1000], 42);
  int64_t second = hostArrayVersion(owner.get());
  EXPECT_GT(second, first);
  EXPECT_EQ(hostArrayVersion(owner.get()), second);
}

TEST_P(HostArrayVersionTest, BumpAndUnwatchGiveANewVersionWithoutAWrite) {
  LargeArrayPtr owner = newArray();
  auto* array = static_cast<char*>(owner.get());
  int64_t version = hostArrayVersion(array);
  bumpHostArrayVersion(array);
  int64_t bumped = hostArrayVersion(array);
  EXPECT_GT(bumped, version);
  bumpHostArrayVersion(array + 500);  // an interior address bumps the array
  int64_t interior = hostArrayVersion(array);
  EXPECT_GT(interior, bumped);
  unwatchWrites(array);
  EXPECT_GT(hostArrayVersion(array), interior);
}

TEST_P(HostArrayVersionTest, AnswersNoneWhereNothingCanBeWatched) {
  LargeArrayPtr owner = newArray();
  std::vector<char> small(1024);
  const void* addresses[] = {nullptr, small.data(), static_cast<char*>(owner.get()) + 8};
  for (const void* address : addresses) {
    EXPECT_EQ(hostArrayVersion(address), -1) << address;
  }
  // Each of those calls still used up versions.
  int64_t before = hostArrayVersion(owner.get());
  EXPECT_EQ(hostArrayVersion(small.data()), -1);
  bumpHostArrayVersion(owner.get());
  EXPECT_GT(hostArrayVersion(owner.get()), before + 2);
}

TEST_P(HostArrayVersionTest, ANewArrayAtAFreedArraysAddressGetsANewVersion) {
  void* array = allocLargeArray(65536, 1, nullptr);
  int64_t version = hostArrayVersion(array);
  freeLargeArray(array);
  // Until another array lands there, the address has no version.
  EXPECT_EQ(hostArrayVersion(array), -1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    LargeArrayPtr again = newArray();
    if (again.get() == array) {
      EXPECT_GT(hostArrayVersion(again.get()), version);
      return;
    }
  }
  GTEST_SKIP() << "the system did not hand the same address out again";
}

TEST(HostArrayVersionTable, DropsTheOldestOfSixtyFourPairs) {
  std::vector<LargeArrayPtr> arrays;
  std::vector<int64_t> versions;
  for (int i = 0; i < 65; ++i) {
    arrays.emplace_back(allocLargeArray(65536, 1, nullptr));
    versions.push_back(hostArrayVersion(arrays.back().get()));
  }
  // The 65th pushed out the first: it comes back with a new version (and
  // pushes out the second). The others were kept.
  EXPECT_EQ(hostArrayVersion(arrays[64].get()), versions[64]);
  EXPECT_EQ(hostArrayVersion(arrays[2].get()), versions[2]);
  int64_t returned = hostArrayVersion(arrays[0].get());
  EXPECT_GT(returned, versions[64]);
  EXPECT_GT(hostArrayVersion(arrays[1].get()), returned);
}

TEST(NoteBlockWrites, BumpsTheWrittenArraysAndGlobalsOnly) {
  LargeArrayPtr read(allocLargeArray(65536, 4, nullptr));
  LargeArrayPtr written(allocLargeArray(65536, 4, nullptr));
  LargeArrayPtr readGlobal(allocLargeArray(65536, 1, nullptr));
  LargeArrayPtr writtenGlobal(allocLargeArray(65536, 1, nullptr));
  LargeArrayPtr outsideRecord(allocLargeArray(65536, 1, nullptr));

  unsigned char record[48] = {};
  void* pointers[] = {read.get(), written.get(), outsideRecord.get()};
  std::memcpy(record + 24, &pointers[0], 8);
  std::memcpy(record + 32, &pointers[1], 8);
  std::memcpy(record + 40, &pointers[2], 8);

  ParLayout layout;
  layout.argsSize = 40;  // the third pointer lies past what the layout describes
  layout.arrayCount = 3;
  layout.arrayPtrOffset[0] = 24;
  layout.arrayReadOnly[0] = true;
  layout.arrayPtrOffset[1] = 32;
  layout.arrayPtrOffset[2] = 40;
  layout.globalCount = 2;
  layout.globalAddress[0] = reinterpret_cast<uint64_t>(readGlobal.get());
  layout.globalReadOnly[0] = true;
  layout.globalAddress[1] = reinterpret_cast<uint64_t>(writtenGlobal.get());

  void* all[] = {read.get(), written.get(), readGlobal.get(), writtenGlobal.get(), outsideRecord.get()};
  int64_t before[5];
  for (int i = 0; i < 5; ++i) before[i] = hostArrayVersion(all[i]);
  noteBlockWrites(record, layout);
  const bool changes[] = {false, true, false, true, false};
  for (int i = 0; i < 5; ++i) {
    if (changes[i]) {
      EXPECT_GT(hostArrayVersion(all[i]), before[i]) << i;
    } else {
      EXPECT_EQ(hostArrayVersion(all[i]), before[i]) << i;
    }
  }
}

}  // namespace
}  // namespace ot
