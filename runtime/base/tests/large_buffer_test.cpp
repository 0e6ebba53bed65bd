#include "runtime/base/large_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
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

TEST(LargeBufferTest, FootprintRoundsLargeBuffersUpToWholePages) {
  struct Case {
    size_t bytes;
    size_t footprint;
  };
  const Case cases[] = {{0, 0},
                        {kLargeBufferBytes - 1, kLargeBufferBytes - 1},  // the heap's
                        {kLargeBufferBytes, kLargeBufferBytes},
                        {kLargeBufferBytes + 1, kLargeBufferBytes + kPage},
                        {5 * kLargeBufferBytes - 7, 5 * kLargeBufferBytes},
                        {SIZE_MAX - kPage, SIZE_MAX - kPage + 1},
                        {SIZE_MAX - 5, SIZE_MAX}};  // wrapped: more than any budget
  for (const Case& c : cases) EXPECT_EQ(largeBufferFootprint(c.bytes), c.footprint) << c.bytes;
}

// Regions of odd lengths, exactly 2 MiB among them: zero at first, every
// byte writable and kept, their address space exactly their footprint, and
// gone whole once given back; a short one is a page; lengths that cannot be
// met give none, and the allocator says so as the heap does.
TEST(LargeBufferTest, RegionsAreTheirFootprintUsableAndReleasedWhole) {
  for (const size_t bytes : {kLargeBufferBytes, 3 * kLargeBufferBytes + 12345, size_t{100}}) {
    SCOPED_TRACE(bytes);
    const int64_t before = mappedBytes();
    auto* region = static_cast<uint8_t*>(mapLargeRegion(bytes));
    const int64_t after = mappedBytes();
    ASSERT_NE(region, nullptr);
    const size_t whole = std::max(kPage, (bytes + kPage - 1) / kPage * kPage);
    if (bytes >= kLargeBufferBytes) {
      EXPECT_EQ(whole, largeBufferFootprint(bytes));
    }
    ASSERT_TRUE(mapped(region, whole));
    EXPECT_EQ(after - before, static_cast<int64_t>(whole));
    size_t nonZero = 0;
    for (size_t i = 0; i < whole; i += 4093) nonZero += region[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    for (size_t i = 0; i < whole; ++i) region[i] = static_cast<uint8_t>(i * 31 + 7);
    size_t wrong = 0;
    for (size_t i = 0; i < whole; ++i) wrong += region[i] != static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(wrong, 0u);
    const int64_t held = mappedBytes();
    unmapLargeRegion(region, bytes);
    EXPECT_EQ(held - mappedBytes(), static_cast<int64_t>(whole)) << "freed whole";
  }
  for (const size_t bytes : {SIZE_MAX, SIZE_MAX - kPage + 2, size_t{1} << 62}) {
    EXPECT_EQ(mapLargeRegion(bytes), nullptr) << bytes;
  }
  EXPECT_THROW(LargeBufferAllocator<uint8_t>().allocate(size_t{1} << 62), std::bad_alloc);
}

// The allocator's own boundary: an allocation of exactly 2 MiB is a
// region of its own, mapped and given back exactly as its footprint (the
// heap would map a header's page more, or nothing at all from its arena).
TEST(LargeBufferTest, AnAllocationOfExactlyTwoMebibytesIsARegionOfItsOwn) {
  LargeBufferAllocator<uint8_t> allocator;
  const int64_t before = mappedBytes();
  uint8_t* bytes = allocator.allocate(kLargeBufferBytes);
  const int64_t held = mappedBytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kPage, 0u);
  EXPECT_EQ(held - before, static_cast<int64_t>(kLargeBufferBytes));
  bytes[0] = 1;
  bytes[kLargeBufferBytes - 1] = 2;
  allocator.deallocate(bytes, kLargeBufferBytes);
  EXPECT_EQ(held - mappedBytes(), static_cast<int64_t>(kLargeBufferBytes)) << "freed whole";
}

// The buffer type keeps its small buffers on the heap and its large ones
// in regions, through growth (appendBytes), copies, moves and assignBytes.
TEST(LargeBufferTest, ByteBufferHoldsItsBytesAcrossGrowthCopiesAndMoves) {
  ByteBuffer buffer;
  std::vector<uint8_t> truth;
  const uint8_t* largeAt = nullptr;
  for (size_t step = 0; truth.size() < 3 * kLargeBufferBytes; ++step) {
    const size_t piece = 100000 + step;
    for (size_t i = 0; i < piece; ++i) truth.push_back(static_cast<uint8_t>(step + i));
    appendBytes(buffer, truth.data() + truth.size() - piece, piece);
    if (buffer.capacity() >= kLargeBufferBytes) largeAt = buffer.data();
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

}  // namespace
}  // namespace ot
