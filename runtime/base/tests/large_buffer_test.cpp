#include "runtime/base/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Whether [start, start + length) is mapped at all: mincore fails with
// ENOMEM on a range with an unmapped page.
bool mapped(const void* start, size_t length) {
  std::vector<unsigned char> pages((length + kPage - 1) / kPage);
  return mincore(const_cast<void*>(start), length, pages.data()) == 0;
}

int refuseHugePages(void*, size_t) {
  errno = EINVAL;
  return -1;
}

// Puts the refusing advice in place for one test.
class HugePagesRefused {
 public:
  HugePagesRefused() : before_(setHugePageAdvice(refuseHugePages)) {}
  ~HugePagesRefused() { setHugePageAdvice(before_); }

 private:
  HugePageAdvice before_;
};

TEST(LargeBufferTest, FootprintRoundsLargeBuffersUpToWholeHugePages) {
  struct Case {
    size_t bytes;
    size_t footprint;
  };
  const Case cases[] = {{0, 0},
                        {kLargeBufferBytes - 1, kLargeBufferBytes - 1},
                        {kHugePageBytes, kHugePageBytes},
                        {kHugePageBytes + 1, 2 * kHugePageBytes},
                        {5 * kHugePageBytes - 7, 5 * kHugePageBytes}};
  for (const Case& c : cases) EXPECT_EQ(largeBufferFootprint(c.bytes), c.footprint) << c.bytes;
}

// A region of several huge pages, with the advice taken or refused: aligned,
// zero at first, every byte writable and kept, and gone once given back.
TEST(LargeBufferTest, RegionIsAlignedUsableAndReleasedWholeWhetherOrNotHugePagesAreGiven) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "huge pages refused" : "huge pages advised");
    std::optional<HugePagesRefused> refusal;
    if (refused) refusal.emplace();
    const size_t bytes = 3 * kHugePageBytes + 12345;
    auto* region = static_cast<uint8_t*>(mapLargeRegion(bytes));
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % kHugePageBytes, 0u);
    const size_t footprint = largeBufferFootprint(bytes);
    ASSERT_TRUE(mapped(region, footprint));
    // Trimmed to the region: the huge page's room mapped beside it is gone.
    EXPECT_FALSE(mapped(region + footprint, kPage));
    EXPECT_FALSE(mapped(region - kPage, kPage));
    size_t nonZero = 0;
    for (size_t i = 0; i < footprint; i += 4093) nonZero += region[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    for (size_t i = 0; i < footprint; ++i) region[i] = static_cast<uint8_t>(i * 31 + 7);
    size_t wrong = 0;
    for (size_t i = 0; i < footprint; ++i) wrong += region[i] != static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(wrong, 0u);
    unmapLargeRegion(region, bytes);
    EXPECT_FALSE(mapped(region, kPage));
    EXPECT_FALSE(mapped(region + footprint - kPage, kPage));
  }
}

// The buffer type keeps its small buffers on the heap and its large ones
// in regions, through growth (appendBytes), copies, moves and assignBytes,
// with huge pages or without.
TEST(LargeBufferTest, ByteBufferHoldsItsBytesAcrossGrowthCopiesAndMoves) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "huge pages refused" : "huge pages advised");
    std::optional<HugePagesRefused> refusal;
    if (refused) refusal.emplace();
    ByteBuffer buffer;
    std::vector<uint8_t> truth;
    const uint8_t* largeAt = nullptr;
    for (size_t step = 0; truth.size() < 3 * kHugePageBytes; ++step) {
      const size_t piece = 100000 + step;
      for (size_t i = 0; i < piece; ++i) truth.push_back(static_cast<uint8_t>(step + i));
      appendBytes(buffer, truth.data() + truth.size() - piece, piece);
      if (buffer.capacity() >= kLargeBufferBytes) {
        largeAt = buffer.data();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(largeAt) % kHugePageBytes, 0u) << buffer.capacity();
      }
    }
    ASSERT_NE(largeAt, nullptr);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), truth.begin(), truth.end()));
    ByteBuffer copy = buffer;
    ByteBuffer assigned(kLargeBufferBytes + 5, 0xee);
    assignBytes(assigned, truth.data(), truth.size());
    EXPECT_TRUE(std::equal(assigned.begin(), assigned.end(), truth.begin(), truth.end()));
    ByteBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.data(), largeAt);  // a move hands the region over
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), truth.begin(), truth.end()));
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), truth.begin(), truth.end()));
    ByteBuffer().swap(moved);
    EXPECT_FALSE(mapped(largeAt, kPage));  // freed whole
  }
}

}  // namespace
}  // namespace ot
