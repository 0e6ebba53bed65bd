// Free hooks: four process-wide slots, shared by every array that has
// runFreeHooks installed. The slots are never cleared, so this file holds
// one sequence and no other test of this executable adds hooks.
#include "par/host_array/host_array_free_hooks.h"

#include <sys/mman.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

std::vector<std::pair<char, void*>> calls;

template <char Name>
void recordFree(void* array) {
  calls.emplace_back(Name, array);
}

TEST(FreeHooks, FourSlotsOneHookEachAllRunForEveryHookedArray) {
  LargeArrayPtr first(allocLargeArray(65536, 1, nullptr));
  LargeArrayPtr second(allocLargeArray(65536, 1, nullptr));
  LargeArrayPtr third(allocLargeArray(65536, 1, nullptr));
  LargeArrayPtr unhooked(allocLargeArray(65536, 1, nullptr));

  addFreeHook(first.get(), recordFree<'A'>);
  addFreeHook(second.get(), recordFree<'A'>);  // the same hook keeps its one slot
  EXPECT_EQ(largeArrayHeader(second.get())->freeHook, runFreeHooks);
  addFreeHook(third.get(), recordFree<'B'>);
  addFreeHook(third.get(), recordFree<'C'>);
  addFreeHook(third.get(), recordFree<'D'>);
  addFreeHook(unhooked.get(), recordFree<'E'>);  // a fifth hook finds no slot
  EXPECT_EQ(largeArrayHeader(unhooked.get())->freeHook, nullptr);
  addFreeHook(unhooked.get(), nullptr);
  EXPECT_EQ(largeArrayHeader(unhooked.get())->freeHook, nullptr);

  unsigned char untagged[64] = {};
  addFreeHook(untagged + 48, recordFree<'A'>);  // not a tagged array: nothing
  EXPECT_EQ(largeArrayHeader(untagged + 48)->freeHook, nullptr);
  // Foreign memory is not even read: an aligned address after an
  // inaccessible page, and a vector's data.
  void* mapped = mmap(nullptr, 3 * kLargeArrayUnit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* guarded = reinterpret_cast<void*>(
      (reinterpret_cast<uintptr_t>(mapped) + 4096 + kLargeArrayUnit - 1) & ~uintptr_t{kLargeArrayUnit - 1});
  addFreeHook(guarded, recordFree<'A'>);
  std::vector<char> heap(70000);
  addFreeHook(heap.data(), recordFree<'A'>);
  munmap(mapped, 3 * kLargeArrayUnit);

  void* address = first.get();
  first.reset();
  std::vector<std::pair<char, void*>> expected = {{'A', address}, {'B', address}, {'C', address}, {'D', address}};
  EXPECT_EQ(calls, expected);

  calls.clear();
  unhooked.reset();
  EXPECT_TRUE(calls.empty());

  address = second.get();
  second.reset();
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.front(), std::make_pair('A', address));
}

}  // namespace
}  // namespace ot
