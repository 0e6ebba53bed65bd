// The table of page-locked ranges: hits, the whole-array registration,
// least-recently-used eviction, and free hooks on any thread.
#include "gpu/cuda/cuda_pinning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/tests/fake_cuda_client.h"
#include "par/host_array/host_array.h"
#include "par/host_array/host_array_regions.h"

namespace ot {
namespace {

constexpr int64_t kMiB = 1 << 20;

class PinningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::useFakeCuda();
    ASSERT_TRUE(cudaInit());
  }
  void SetUp() override {
    fake.reset();
    cudaBinding().entries.ctxSetCurrent(cudaBinding().context);  // as a driver thread has
  }
  // Freeing the arrays empties their entries: every case starts from an
  // empty table.
  void TearDown() override {
    arrays.clear();
    CudaPinnedRange table[kCudaPinnedRanges];
    cudaPinnedRanges(table);
    for (const CudaPinnedRange& entry : table) EXPECT_EQ(entry.base, 0u);
  }

  char* array(int64_t bytes) {
    arrays.emplace_back(allocLargeArray(static_cast<uint64_t>(bytes), 1, nullptr));
    return static_cast<char*>(arrays.back().get());
  }
  int entryOf(const void* base) {
    CudaPinnedRange table[kCudaPinnedRanges];
    cudaPinnedRanges(table);
    for (int i = 0; i < kCudaPinnedRanges; ++i) {
      if (table[i].base == reinterpret_cast<uintptr_t>(base)) return i;
    }
    return -1;
  }

  const testing::FakeCuda& fake = testing::useFakeCuda();
  std::vector<LargeArrayPtr> arrays;
};

TEST_F(PinningTest, AFreshTableFillsFromTheTopAndEvictsTheLeastRecent) {
  std::vector<char*> pinned;
  for (int i = 0; i < 8; ++i) {
    pinned.push_back(array(kMiB));
    ASSERT_TRUE(pinHostRange(pinned.back(), kMiB));
    EXPECT_EQ(entryOf(pinned.back()), 7 - i);
  }
  ASSERT_TRUE(pinHostRange(pinned[0] + 100, 100));  // a hit makes entry 7 recent
  const int registrations = fake.registrationCount();
  char* ninth = array(kMiB);
  ASSERT_TRUE(pinHostRange(ninth, kMiB));
  EXPECT_EQ(entryOf(pinned[1]), -1);  // the least recently used went
  EXPECT_EQ(entryOf(ninth), 6);
  EXPECT_EQ(entryOf(pinned[0]), 7);
  ASSERT_EQ(fake.registrationCount(), registrations + 2);
  FakeCudaRegistration out{};
  fake.registration(registrations, &out);
  EXPECT_EQ(out.registering, 0);
  EXPECT_EQ(out.host, twinAddress(pinned[1]));
  fake.registration(registrations + 1, &out);
  EXPECT_EQ(out.registering, 1);
  EXPECT_EQ(out.host, twinAddress(ninth));
  EXPECT_EQ(fake.registeredBytes(twinAddress(pinned[1])), -1);
}

TEST_F(PinningTest, WholeLargeArraysOnlyAndHitsCostNoDriverCall) {
  char* big = array(3 * kMiB);
  ASSERT_TRUE(pinHostRange(big + kMiB, kMiB + kMiB / 2));
  // The whole array, from its start, through its twin view.
  EXPECT_EQ(fake.registeredBytes(twinAddress(big)), allocationBytesFrom(big));
  EXPECT_EQ(entryOf(big), 7);
  const int registrations = fake.registrationCount();
  EXPECT_TRUE(pinHostRange(big + 4096, 4096));
  EXPECT_TRUE(pinHostRange(big, 3 * kMiB));
  EXPECT_FALSE(pinHostRange(big + 4096, 3 * kMiB));  // reaches past the array
  std::vector<char> heap(2 * kMiB);
  EXPECT_FALSE(pinHostRange(heap.data(), 4096));
  // Memory outside large arrays has no free hook: it is never pinned.
  EXPECT_FALSE(pinHostRange(heap.data(), 2 * kMiB));
  EXPECT_FALSE(pinHostRange(array(kMiB / 2), kMiB / 2));  // under 1 MiB
  EXPECT_FALSE(pinHostRange(nullptr, kMiB));
  EXPECT_FALSE(pinHostRange(big, 0));
  EXPECT_EQ(fake.registrationCount(), registrations);
}

TEST_F(PinningTest, AFailedRegistrationLeavesItsEntryEmpty) {
  char* first = array(kMiB);
  fake.fail("cuMemHostRegister_v2", 1, cuda::kCudaErrorHostMemoryAlreadyRegistered);
  EXPECT_FALSE(pinHostRange(first, kMiB));
  EXPECT_EQ(entryOf(first), -1);
  EXPECT_TRUE(pinHostRange(first, kMiB));  // tried again next time
}

TEST_F(PinningTest, FreeingAnArrayUnregistersItFromAThreadWithoutContext) {
  char* kept = array(kMiB);
  ASSERT_TRUE(pinHostRange(kept, kMiB));
  void* twin = twinAddress(kept);
  cudaBlockFreed(kept + 16384);  // not an entry's base: nothing happens
  EXPECT_EQ(entryOf(kept), 7);
  LargeArrayPtr owned = std::move(arrays.back());
  arrays.pop_back();
  std::thread([&] { owned.reset(); }).join();
  EXPECT_EQ(entryOf(kept), -1);
  EXPECT_EQ(fake.registeredBytes(twin), -1);
  EXPECT_EQ(fake.contextFaults(), 0u);
  FakeCudaRegistration out{};
  fake.registration(fake.registrationCount() - 1, &out);
  EXPECT_EQ(out.registering, 0);
  EXPECT_EQ(out.result, 0);
}

// A driver thread pins arrays while another thread frees the ones it
// pinned before: the table stays whole, and every range registered is
// unregistered by the time its array is gone.
TEST_F(PinningTest, FreeHooksRaceThePinningThreadSafely) {
  constexpr int kArrays = 64;
  std::vector<void*> made(kArrays);
  std::vector<void*> twins(kArrays);
  std::atomic<int> published{0};
  std::thread freer([&] {
    for (int i = 0; i < kArrays; ++i) {
      while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      freeLargeArray(made[static_cast<size_t>(i)]);
    }
  });
  for (int i = 0; i < kArrays; ++i) {
    void* a = allocLargeArray(kMiB, 1, nullptr);
    made[static_cast<size_t>(i)] = a;
    twins[static_cast<size_t>(i)] = twinAddress(a);
    EXPECT_TRUE(pinHostRange(a, kMiB));
    published.store(i + 1, std::memory_order_release);  // now it may go
  }
  freer.join();
  for (void* twin : twins) EXPECT_EQ(fake.registeredBytes(twin), -1);
}

}  // namespace
}  // namespace ot
