#include "runtime/base/large_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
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

// The process's mapped address space in bytes (VmSize), read without
// allocating, so that nothing but the call measured maps in between.
int64_t mappedBytes() {
  char text[4096];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = 0;
  const char* line = std::strstr(text, "VmSize:");
  return line == nullptr ? -1 : std::strtoll(line + 7, nullptr, 10) * 1024;
}

int refuseHugePages(void*, size_t) {
  errno = EINVAL;
  return -1;
}

// Puts an advice (the refusing one, say) in place for one test.
class AdviceInPlace {
 public:
  explicit AdviceInPlace(HugePageAdvice advice) : before_(setHugePageAdvice(advice)) {}
  ~AdviceInPlace() { setHugePageAdvice(before_); }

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
                        {5 * kHugePageBytes - 7, 5 * kHugePageBytes},
                        {SIZE_MAX - kHugePageBytes, SIZE_MAX - kHugePageBytes + 1},
                        {SIZE_MAX - 5, SIZE_MAX}};  // wrapped: more than any budget
  for (const Case& c : cases) EXPECT_EQ(largeBufferFootprint(c.bytes), c.footprint) << c.bytes;
}

// The advice each region was given, in the order given.
struct Advised {
  void* start;
  size_t length;
};
std::vector<Advised> advised;

int recordAdvice(void* start, size_t length) {
  advised.push_back({start, length});
  return 0;
}

// An allocation from 2 MiB on, 2 MiB itself included, is a region of its
// own and the whole region is advised for huge pages; one byte less is the
// heap's and asks for no advice.
TEST(LargeBufferTest, FromTwoMebibytesOnABufferIsARegionAdvisedWhole) {
  const AdviceInPlace recording(recordAdvice);
  struct Case {
    size_t bytes;
    bool region;
  };
  for (const Case c : {Case{kLargeBufferBytes - 1, false}, Case{kLargeBufferBytes, true},
                       Case{3 * kHugePageBytes + 12345, true}}) {
    advised.clear();
    LargeBufferAllocator<uint8_t> allocator;
    uint8_t* bytes = allocator.allocate(c.bytes);
    ASSERT_NE(bytes, nullptr) << c.bytes;
    bytes[0] = 1;
    bytes[c.bytes - 1] = 2;
    if (c.region) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kHugePageBytes, 0u) << c.bytes;
      ASSERT_EQ(advised.size(), 1u) << c.bytes;
      EXPECT_EQ(advised[0].start, bytes) << c.bytes;
      EXPECT_EQ(advised[0].length, largeBufferFootprint(c.bytes)) << c.bytes;
    } else {
      EXPECT_TRUE(advised.empty()) << c.bytes;
    }
    allocator.deallocate(bytes, c.bytes);
    if (c.region) {
      EXPECT_FALSE(mapped(bytes, kPage)) << c.bytes << ": freed whole";
    }
  }
}

// A region of several huge pages, with the advice taken or refused: aligned,
// zero at first, every byte writable and kept, and gone once given back.
TEST(LargeBufferTest, RegionIsAlignedUsableAndReleasedWholeWhetherOrNotHugePagesAreGiven) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "huge pages refused" : "huge pages advised");
    std::optional<AdviceInPlace> refusal;
    if (refused) refusal.emplace(refuseHugePages);
    const size_t bytes = 3 * kHugePageBytes + 12345;
    const int64_t before = mappedBytes();
    auto* region = static_cast<uint8_t*>(mapLargeRegion(bytes));
    const int64_t after = mappedBytes();
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % kHugePageBytes, 0u);
    const size_t footprint = largeBufferFootprint(bytes);
    ASSERT_TRUE(mapped(region, footprint));
    // Trimmed to the region: the room mapped beside it to align it is gone.
    EXPECT_EQ(after - before, static_cast<int64_t>(footprint));
    size_t nonZero = 0;
    for (size_t i = 0; i < footprint; i += 4093) nonZero += region[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    for (size_t i = 0; i < footprint; ++i) region[i] = static_cast<uint8_t>(i * 31 + 7);
    size_t wrong = 0;
    for (size_t i = 0; i < footprint; ++i) wrong += region[i] != static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(wrong, 0u);
    const int64_t held = mappedBytes();
    unmapLargeRegion(region, bytes);
    EXPECT_EQ(held - mappedBytes(), static_cast<int64_t>(footprint)) << "freed whole";
  }
}

// Each region after a mapping of an odd number of pages, which moves where
// the next mapping lands, starts at a 2 MiB boundary (mmap promises only a
// page's); a short one is a whole huge page, freed whole; lengths that
// cannot be met give none, and the allocator says so as the heap does.
TEST(LargeBufferTest, EveryRegionIsAlignedWhereverItLandsAndImpossibleOnesAreNone) {
  struct Made {
    void* shift;
    size_t shiftBytes;
    uint8_t* region;
    size_t bytes;
  };
  std::vector<Made> made;
  for (size_t i = 0; i < 6; ++i) {
    const size_t shiftBytes = (2 * i + 1) * kPage;
    void* shift = mmap(nullptr, shiftBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shift, MAP_FAILED);
    const size_t bytes = i == 0 ? 12345 : i * kHugePageBytes + i * 4099;
    const int64_t before = mappedBytes();
    auto* region = static_cast<uint8_t*>(mapLargeRegion(bytes));
    const int64_t after = mappedBytes();
    ASSERT_NE(region, nullptr) << bytes;
    made.push_back({shift, shiftBytes, region, bytes});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % kHugePageBytes, 0u) << bytes;
    const size_t whole = std::max(kHugePageBytes, largeBufferFootprint(bytes));
    EXPECT_EQ(after - before, static_cast<int64_t>(whole)) << bytes;
    EXPECT_TRUE(mapped(region, whole)) << bytes;
    region[whole - 1] = 1;
  }
  for (const Made& m : made) {
    const int64_t before = mappedBytes();
    unmapLargeRegion(m.region, m.bytes);
    EXPECT_EQ(before - mappedBytes(),
              static_cast<int64_t>(std::max(kHugePageBytes, largeBufferFootprint(m.bytes))))
        << m.bytes;
    munmap(m.shift, m.shiftBytes);
  }
  for (const size_t bytes : {SIZE_MAX, SIZE_MAX - kHugePageBytes, size_t{1} << 62}) {
    EXPECT_EQ(mapLargeRegion(bytes), nullptr) << bytes;
  }
  EXPECT_THROW(LargeBufferAllocator<uint8_t>().allocate(size_t{1} << 62), std::bad_alloc);
}

// The buffer type keeps its small buffers on the heap and its large ones
// in regions, through growth (appendBytes), copies, moves and assignBytes,
// with huge pages or without.
TEST(LargeBufferTest, ByteBufferHoldsItsBytesAcrossGrowthCopiesAndMoves) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "huge pages refused" : "huge pages advised");
    std::optional<AdviceInPlace> refusal;
    if (refused) refusal.emplace(refuseHugePages);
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
