// The block-copy pool: a copy made again from an earlier block's array reads
// as zeros and at the same address, and its zeros pass the write watch; idle
// arrays are bounded, counted in the block-memory budget, given up to a
// reservation and let go once idle too long.
#include "daemon/blocks/block_copy_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "daemon/blocks/zeroed_bytes.h"
#include "par/host_array/host_array.h"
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

  const uint64_t resident = pool_.idleResidentBytes();
  ZeroedBytes second = copyOf(kMiB);  // a shorter one takes it too
  EXPECT_EQ(second.data(), address);
  EXPECT_EQ(second.size(), kMiB);
  EXPECT_TRUE(allZero(second));
  EXPECT_EQ(second.data()[kMiB + 15], 0);  // past its size, inside the array
  // The block holds those pages now, filled or not: they stay counted.
  EXPECT_EQ(budget_.taken(), resident);
  EXPECT_EQ(pool_.idleCount(), 0u);

  // Less than half the array's length, or longer: a fresh one.
  ZeroedBytes third = copyOf(kMiB);
  EXPECT_NE(third.data(), address);
  EXPECT_TRUE(allZero(third));
}

// A GPU worker that asked the array's version (and so armed its watch)
// finds a new one when the array comes back for another block, and never
// takes its copy of the earlier block's bytes for this block's: whether
// the earlier block wrote it, or nothing did and there is no page to write
// zeros into.
TEST_F(BlockCopyPoolTest, TheWriteWatchSeesTheZeros) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "never written");
    const size_t length = written ? kMiB : 3 * kMiB;  // each a fresh array first
    int64_t before = -1;
    const uint8_t* address = nullptr;
    {
      ZeroedBytes first = copyOf(length);
      address = first.data();
      if (written) std::memset(first.data(), 0x5a, length);
      before = hostArrayVersion(first.data());
      ASSERT_NE(before, -1);
    }
    ZeroedBytes second = copyOf(length);
    ASSERT_EQ(second.data(), address);
    EXPECT_NE(hostArrayVersion(second.data()), before);
    EXPECT_TRUE(allZero(second));
  }
}

// A block that takes a pooled array holds its resident pages without
// filling them; they stay in the budget until the array is back, and each
// byte is counted once on every way back: kept, kept with fewer pages,
// freed for want of room.
TEST_F(BlockCopyPoolTest, ALentArrayStaysCountedAndIsCountedOnceBack) {
  {
    ZeroedBytes first = copyOf(kMiB);
    std::memset(first.data(), 7, kMiB);
  }
  ASSERT_EQ(budget_.taken(), kMiB);
  {
    ZeroedBytes lent = copyOf(kMiB);
    EXPECT_EQ(budget_.taken(), kMiB);
    // Kept: the same pages, counted once.
  }
  EXPECT_EQ(budget_.taken(), kMiB);
  EXPECT_EQ(pool_.idleResidentBytes(), kMiB);
  {
    ZeroedBytes lent = copyOf(kMiB);
    // Its pages let go of while lent (a block's copy the system reclaimed):
    // fewer come back, and the difference goes back to the budget.
    ASSERT_EQ(madvise(lent.data(), kMiB / 2, MADV_REMOVE), 0);
  }
  EXPECT_EQ(pool_.idleResidentBytes(), budget_.taken());
  EXPECT_LE(budget_.taken(), kMiB / 2 + 16384);
  {
    ZeroedBytes lent = copyOf(kMiB);
    std::memset(lent.data(), 7, kMiB);
    // No room for it in the pool: it is freed, and its count goes with it.
    budget_.setCapacity(2 * kMiB);
  }
  EXPECT_EQ(pool_.idleCount(), 0u);
  EXPECT_EQ(budget_.taken(), 0u);
}

// A block that takes the pool's array and then reserves nearly the whole
// budget to fill it would count its pages twice, and find the same array
// and no room each time it asked again: the pool stops counting the lent
// pages instead, and every byte still goes back once.
TEST_F(BlockCopyPoolTest, ABlockNearTheWholeBudgetIsNotLockedOutByTheArrayItTook) {
  budget_.setCapacity(8 * kMiB);  // idle arrays: 2 MiB at most
  {
    ZeroedBytes first = copyOf(2 * kMiB);
    std::memset(first.data(), 1, 2 * kMiB);
  }
  ASSERT_EQ(budget_.taken(), 2 * kMiB);
  {
    ZeroedBytes lent = copyOf(2 * kMiB);
    BlockMemoryReservation reservation;
    ASSERT_TRUE(reservation.grow(budget_, 7 * kMiB));
    EXPECT_EQ(budget_.taken(), 7 * kMiB);
    std::memset(lent.data(), 2, 2 * kMiB);
  }
  EXPECT_EQ(budget_.taken(), pool_.idleResidentBytes());
  EXPECT_EQ(pool_.idleCount(), 1u);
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

// Blocks on several connections take and give back arrays at once, while
// reservations make the pool give up what it keeps: every array taken
// reads as zeros, and once all are back the budget holds exactly what the
// pool keeps.
TEST_F(BlockCopyPoolTest, ConnectionsTakeAndGiveAtOnce) {
  budget_.setCapacity(16 * kMiB);
  std::atomic<bool> dirty{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      for (int i = 0; i < 60; ++i) {
        const size_t length = kLargeArrayThreshold + random() % (kMiB / 2);
        ZeroedBytes copy = copyOf(length);
        if (!allZero(copy)) dirty = true;
        std::memset(copy.data(), 0xff, length / (1 + random() % 4));
        if (random() % 4 == 0) {
          BlockMemoryReservation reservation;
          (void)reservation.grow(budget_, 14 * kMiB);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(dirty);
  EXPECT_EQ(budget_.taken(), pool_.idleResidentBytes());
  EXPECT_LE(pool_.idleBytes(), 4 * kMiB);
}

}  // namespace
}  // namespace ot
