// Large host arrays: placement, zeroing, lookups, twin views, freeing, the
// heap fallback and the overflow exit.
#include "par/host_array/host_array.h"

#include <dirent.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "par/host_array/host_array_regions.h"
#include "par/host_array/host_array_watch.h"
#include "runtime/testing/sanitizers.h"

#if defined(OT_ADDRESS_SANITIZER)
// The largest allocation that passes the overflow check must fail as a
// value (nullptr), not as an allocator report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace ot {
namespace {

bool aligned(const void* address) { return reinterpret_cast<uintptr_t>(address) % kLargeArrayUnit == 0; }

// Counts every directory entry, including the dot entries and the listing's own descriptor; these
// are equal in each count, so only differences between calls matter. -1 without /proc.
int openDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

// Runs every case once with twin mappings and once on the heap.
class LargeArrayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { setLargeArraysOnHeapForTesting(GetParam()); }
  // Puts the twin path back so the unparameterised tests later in the executable allocate twin
  // mappings.
  void TearDown() override { setLargeArraysOnHeapForTesting(false); }
  bool onHeap() const { return GetParam(); }
};

// Parameter false names the run Twin, true names it Heap.
INSTANTIATE_TEST_SUITE_P(Placement, LargeArrayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Heap" : "Twin"; });

struct Shape {
  uint64_t count;
  uint64_t elementSize;
};

TEST_P(LargeArrayTest, IsAlignedZeroedAndRegisteredForItsUsableBytes) {
  // Sizes: exactly 64 KB, two of 16 bytes, 300000 bytes, one byte past a unit, and zero bytes.
  const Shape shapes[] = {{65536, 1}, {16, 1}, {1, 16}, {3, 100000}, {16385, 1}, {0, 8}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.count << " x " << shape.elementSize);
    uint64_t bytes = shape.count * shape.elementSize;
    LargeArrayPtr owner(allocLargeArray(shape.count, shape.elementSize, nullptr));
    auto* array = static_cast<unsigned char*>(owner.get());
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(aligned(array));
    // The bytes <= 16 branch covers zero bytes, which the division would round to no unit.
    // Examples: 16385 bytes give 32768; 300000 bytes give 19 units, 311296.
    uint64_t rounded = bytes <= 16 ? kLargeArrayUnit : (bytes + kLargeArrayUnit - 1) / kLargeArrayUnit * kLargeArrayUnit;
    // The whole rounded allocation is zero and writable.
    std::vector<unsigned char> zeros(rounded, 0);
    EXPECT_EQ(std::memcmp(array, zeros.data(), rounded), 0);
    // The last byte of the rounded size, past the usable bytes, must be writable too.
    array[rounded - 1] = 7;

    const LargeArrayHeader* header = largeArrayHeader(array);
    EXPECT_EQ(header->tag, kLargeArrayTag);
    EXPECT_EQ(std::memcmp(&header->tag, "COLU", 4), 0);
    EXPECT_EQ(header->elementCount, shape.count);
    EXPECT_EQ(header->elementSize, shape.elementSize);
    EXPECT_EQ(header->referenceCount, 1u);
    // Twin mappings store the first view with the low bit set; the heap path leaves it clear.
    EXPECT_EQ(header->allocationBase & 1, onHeap() ? 0u : 1u);

    EXPECT_TRUE(isAllocationStart(array));
    // The entry ends at the usable bytes, not the rounded size, so the first byte after them is
    // outside it.
    EXPECT_EQ(largeArrayAt(array + bytes), nullptr);
    EXPECT_EQ(largeArrayBytesAfter(array + bytes), -1);
    // A zero-byte array contains no address; only isAllocationStart finds its entry.
    if (bytes > 0) {
      EXPECT_EQ(largeArrayAt(array + bytes - 1), array);
      EXPECT_EQ(allocationBase(array + bytes / 2), array);
      EXPECT_EQ(allocationBytesFrom(array), static_cast<int64_t>(bytes));
    }
  }
}

TEST_P(LargeArrayTest, LooksUpInsideAndPastTheArray) {
  LargeArrayPtr owner(allocLargeArray(65536, 1, nullptr));
  auto* array = static_cast<char*>(owner.get());
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(largeArrayBytesAfter(array + 100), 65436);
  EXPECT_EQ(largeArrayAt(array + 100), array);
  EXPECT_EQ(largeArrayAt(array + 65536), nullptr);
  // The byte before the array is header, not part of the region.
  EXPECT_EQ(largeArrayAt(array - 1), nullptr);
  EXPECT_FALSE(isAllocationStart(array + 8));
  EXPECT_FALSE(isAllocationStart(nullptr));
  EXPECT_EQ(allocationBase(nullptr), nullptr);
  EXPECT_EQ(allocationBytesFrom(nullptr), -1);
}

TEST_P(LargeArrayTest, TwinViewSharesTheBytesOnlyWhenTwinMapped) {
  LargeArrayPtr owner(allocLargeArray(1 << 20, 1, nullptr));
  auto* array = static_cast<unsigned char*>(owner.get());
  ASSERT_NE(array, nullptr);
  auto* twin = static_cast<unsigned char*>(twinAddress(array));
  if (onHeap()) {
    EXPECT_EQ(twin, nullptr);
    return;
  }
  ASSERT_NE(twin, nullptr);
  EXPECT_NE(twin, array);
  array[0] = 1;
  array[(1 << 20) - 1] = 2;
  // Writes through either view show up in the other at the same index.
  twin[4096] = 3;
  EXPECT_EQ(twin[0], 1);
  EXPECT_EQ(twin[(1 << 20) - 1], 2);
  EXPECT_EQ(array[4096], 3);
  // The twin view is never watched: writing it leaves the watch armed.
  ASSERT_TRUE(watchWrites(array));
  // The twin view is not protected, so this write changes the data without tripping the watch.
  twin[10] = 4;
  EXPECT_FALSE(wasWritten(array));
  EXPECT_EQ(array[10], 4);
}

TEST(LargeArrayTwin, AnswersNoneForWhatIsNotATwinnedArray) {
  LargeArrayPtr owner(allocLargeArray(65536, 1, nullptr));
  auto* array = static_cast<char*>(owner.get());
  // Unparameterised: it expects the twin path, which TearDown restores, and a system that gives
  // twin mappings.
  ASSERT_NE(twinAddress(array), nullptr);
  EXPECT_EQ(twinAddress(nullptr), nullptr);
  EXPECT_EQ(twinAddress(array + 64), nullptr);  // not 16 KB-aligned
  // Aligned, but the 48 bytes before it are zeroed array data and no region starts there.
  EXPECT_EQ(twinAddress(array + kLargeArrayUnit), nullptr);  // aligned, but no header there
}

// A 16 KB-aligned address right after an inaccessible page, as the first
// page of some other mapping can be: nothing before it may be read.
TEST(LargeArrayTwin, ForeignAddressesAreNotReadAsArrays) {
  // Three units leave a whole unit after rounding an address at least 4096 bytes in up to the next
  // 16 KB boundary.
  void* mapped = mmap(nullptr, 3 * kLargeArrayUnit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto base = reinterpret_cast<uintptr_t>(mapped);
  auto* guarded = reinterpret_cast<char*>((base + 4096 + kLargeArrayUnit - 1) & ~uintptr_t{kLargeArrayUnit - 1});
  // Only that unit becomes accessible; memory just before it stays PROT_NONE, so reading a header
  // there would fault.
  ASSERT_EQ(mprotect(guarded, kLargeArrayUnit, PROT_READ | PROT_WRITE), 0);
  EXPECT_FALSE(isTaggedArray(guarded));
  EXPECT_EQ(twinAddress(guarded), nullptr);
  // Large enough to be a large array, but never registered.
  std::vector<char> heap(70000);
  EXPECT_FALSE(isTaggedArray(heap.data()));
  munmap(mapped, 3 * kLargeArrayUnit);
}

TEST_P(LargeArrayTest, FreeingAWatchedArrayRemovesItsEntry) {
  void* array = allocLargeArray(65536, 1, nullptr);
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(watchWrites(array));
  EXPECT_FALSE(wasWritten(array));
  freeLargeArray(array);
  EXPECT_EQ(largeArrayAt(array), nullptr);
  // Once the entry is gone, wasWritten answers true for the unregistered address and watchWrites
  // finds no entry to arm.
  EXPECT_TRUE(wasWritten(array));
  EXPECT_FALSE(watchWrites(array));
}

void* freedArray = nullptr;
int freeCalls = 0;
void countFree(void* array) {
  freedArray = array;
  ++freeCalls;
  // The hook runs while the array is still registered.
  EXPECT_TRUE(isAllocationStart(array));
}

TEST_P(LargeArrayTest, FreeHookRunsOnceWithTheArray) {
  // Reset, since the counter is shared by both parameter runs.
  freeCalls = 0;
  // 100 x 1000 = 100000 bytes.
  void* array = allocLargeArray(100, 1000, countFree);
  ASSERT_NE(array, nullptr);
  freeLargeArray(array);
  EXPECT_EQ(freeCalls, 1);
  EXPECT_EQ(freedArray, array);
  // nullptr frees nothing and calls no hook.
  freeLargeArray(nullptr);
  EXPECT_EQ(freeCalls, 1);
}

TEST_P(LargeArrayTest, KeepsNoDescriptorOpenPerArray) {
  int before = openDescriptors();
  ASSERT_GT(before, 0);
  std::vector<LargeArrayPtr> arrays;
  // A descriptor kept per array would show up as 2000 more entries.
  for (int i = 0; i < 2000; ++i) {
    arrays.emplace_back(allocLargeArray(65536, 1, nullptr));
    ASSERT_NE(arrays.back(), nullptr);
  }
  EXPECT_EQ(openDescriptors(), before);
  arrays.clear();
  EXPECT_EQ(openDescriptors(), before);
}

TEST(LargeArrayTable, GrowsPastItsFirstRoomAndStaysSorted) {
  std::vector<LargeArrayPtr> arrays;
  // 300 entries push the table past 64, 128 and 256; sizes differ by a byte so each entry's own
  // end is checked.
  for (int i = 0; i < 300; ++i) arrays.emplace_back(allocLargeArray(65536 + i, 1, nullptr));
  for (int i = 0; i < 300; ++i) {
    auto* array = static_cast<char*>(arrays[i].get());
    // The last usable byte of array i is at 65535 + i.
    ASSERT_EQ(largeArrayAt(array + 65535 + i), array) << i;
    ASSERT_EQ(largeArrayBytesAfter(array + 1), 65535 + i) << i;
  }
  // Free every other one: the rest are still found.
  for (int i = 0; i < 300; i += 2) arrays[i].reset();
  for (int i = 1; i < 300; i += 2) {
    auto* array = static_cast<char*>(arrays[i].get());
    ASSERT_EQ(largeArrayAt(array + 10), array) << i;
  }
}

TEST(LargeArrayOverflow, EndsTheProcessWithItsMessage) {
  // 2^63 - 1 x 4 and 2^32 x 2^32 overflow as products; the middle shape's product fits, yet it is
  // expected to exit too, while one byte fewer (next test) does not.
  const Shape shapes[] = {{UINT64_MAX / 2, 4}, {UINT64_MAX - 1048575, 1}, {uint64_t{1} << 32, uint64_t{1} << 32}};
  for (const Shape& shape : shapes) {
    // 134 is the expected status; the pattern must match all of standard error.
    EXPECT_EXIT(allocLargeArray(shape.count, shape.elementSize, nullptr), ::testing::ExitedWithCode(134),
                "^otk: an allocation overflows its size\n$");
  }
}

TEST(LargeArrayOverflow, TheLargestSizeThatPassesAnswersNone) {
  // 2^64 - 1048577 bytes cannot be mapped nor allocated: a value, not an exit.
  EXPECT_EQ(allocLargeArray(UINT64_MAX - 1048576, 1, nullptr), nullptr);
  // No elements of any size is no overflow: one unit.
  LargeArrayPtr empty(allocLargeArray(0, UINT64_MAX, nullptr));
  EXPECT_NE(empty, nullptr);
}

}  // namespace
}  // namespace ot
