// The block-copy pool: a copy made again from an earlier block's array reads
// as zeros and at the same address, and its zeros pass the write watch; idle
// arrays are bounded, counted in the block-memory budget, given up to a
// reservation and let go once idle too long.
#include "daemon/block_copy_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "daemon/zeroed_bytes.h"
#include "par/host_array/host_array_version.h"

namespace ot {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

class BlockCopyPoolTest : public ::testing::Test {
 protected:
  BlockCopyPoolTest() { budget_.setCapacity(64 * kMiB); }

  ZeroedBytes copyOf(size_t length) {
    std::optional<ZeroedBytes> copy = ZeroedBytes::make(length, &pool_);
    EXPECT_TRUE(copy);
    return std::move(*copy);
  }

  static bool allZero(const ZeroedBytes& bytes) {
    return std::all_of(bytes.data(), bytes.data() + bytes.size(), [](uint8_t b) { return b == 0; });
  }

  int64_t now_ = 0;
  BlockMemoryBudget budget_;
  BlockCopyPool pool_{budget_, [this] { return now_; }};
};

TEST_F(BlockCopyPoolTest, AReusedCopyReadsAsZerosAndKeepsNoByteOfTheLastBlock) {
  const uint8_t* address = nullptr;
  {
    ZeroedBytes first = copyOf(kMiB + 16);
    address = first.data();
    // Pages apart from one another, and the last bytes (a copy's spare ones).
    std::memset(first.data() + 40960, 0xab, 81920);
    std::memset(first.data() + 700000, 0xcd, 10);
    std::memset(first.data() + kMiB, 0xef, 16);
  }
  EXPECT_EQ(pool_.idleCount(), 1u);
  // Only the pages written are written again, and they are what the budget
  // counts while the array is idle.
  EXPECT_GE(pool_.idleResidentBytes(), 81920u + 16);
  EXPECT_LT(pool_.idleResidentBytes(), 256u * 1024);
  EXPECT_EQ(budget_.taken(), pool_.idleResidentBytes());

  ZeroedBytes second = copyOf(kMiB);  // a shorter one takes it too
  EXPECT_EQ(second.data(), address);
  EXPECT_EQ(second.size(), kMiB);
  EXPECT_TRUE(allZero(second));
  EXPECT_EQ(second.data()[kMiB + 15], 0);  // past its size, inside the array
  EXPECT_EQ(budget_.taken(), 0u);
  EXPECT_EQ(pool_.idleCount(), 0u);

  // Less than half the array's length, or longer: a fresh one.
  ZeroedBytes third = copyOf(kMiB);
  EXPECT_NE(third.data(), address);
  EXPECT_TRUE(allZero(third));
}

// The zeros go through the array's own view: a GPU worker that asks the
// array's version (and so arms its watch) sees it changed, and never takes
// its copy of the earlier block's bytes for this block's.
TEST_F(BlockCopyPoolTest, TheWriteWatchSeesTheZeros) {
  int64_t before = -1;
  const uint8_t* address = nullptr;
  {
    ZeroedBytes first = copyOf(kMiB);
    address = first.data();
    std::memset(first.data(), 0x5a, kMiB);
    before = hostArrayVersion(first.data());
    ASSERT_NE(before, -1);
  }
  ZeroedBytes second = copyOf(kMiB);
  ASSERT_EQ(second.data(), address);
  EXPECT_NE(hostArrayVersion(second.data()), before);
  EXPECT_TRUE(allZero(second));
}

TEST_F(BlockCopyPoolTest, IdleArraysAreBoundedCountedGivenUpAndLetGo) {
  budget_.setCapacity(8 * kMiB);  // idle arrays: 2 MiB at most
  {
    ZeroedBytes a = copyOf(kMiB);
    ZeroedBytes b = copyOf(kMiB);
    ZeroedBytes c = copyOf(kMiB);
    for (ZeroedBytes* each : {&a, &b, &c}) std::memset(each->data(), 1, kMiB);
  }
  EXPECT_EQ(pool_.idleCount(), 2u);  // the third found no room and was freed
  EXPECT_EQ(pool_.idleBytes(), 2 * kMiB);
  EXPECT_EQ(budget_.taken(), 2 * kMiB);

  // 7 MiB fit only once the pool gives up one array, the one idle longest.
  now_ += 1;
  BlockMemoryReservation reservation;
  ASSERT_TRUE(reservation.grow(budget_, 7 * kMiB));
  EXPECT_EQ(pool_.idleCount(), 1u);
  EXPECT_EQ(budget_.taken(), 8 * kMiB);
  // Nothing the pool could give up makes room for more.
  EXPECT_FALSE(reservation.grow(budget_, 2 * kMiB));
  EXPECT_EQ(pool_.idleCount(), 0u);

  // An array that comes back while the budget has no room for its pages is
  // freed; one with room is kept until it has been idle too long.
  ASSERT_TRUE(reservation.grow(budget_, kMiB));
  {
    ZeroedBytes full = copyOf(kMiB);
    std::memset(full.data(), 1, kMiB);
  }
  EXPECT_EQ(pool_.idleCount(), 0u);
  reservation.release();
  { ZeroedBytes kept = copyOf(kMiB); }
  EXPECT_EQ(pool_.idleCount(), 1u);
  now_ += BlockCopyPool::kIdleMicros - 1;
  pool_.releaseIdle();
  EXPECT_EQ(pool_.idleCount(), 1u);
  now_ += 1;
  pool_.releaseIdle();
  EXPECT_EQ(pool_.idleCount(), 0u);
  EXPECT_EQ(budget_.taken(), 0u);
}

}  // namespace
}  // namespace ot
