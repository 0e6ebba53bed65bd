// The upload skip over host-array versions: what counts as unchanged, how
// the budget bounds it, and that every call records what it saw. Needs no
// device.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/vulkan/vulkan_binding_slot.h"
#include "par/host_array/host_array.h"

namespace ot {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(UploadSkip, SameArrayUnchangedIsSkippedWithinTheBudget) {
  VulkanSlotOwner owner;
  LargeArrayPtr array(allocLargeArray(kMiB, 1, nullptr));
  int64_t budget = 4 * kMiB;
  EXPECT_FALSE(vulkanSlotUnchanged(owner, 1, array.get(), kMiB, budget));  // first sight
  EXPECT_EQ(budget, 4 * kMiB);
  EXPECT_TRUE(vulkanSlotUnchanged(owner, 1, array.get(), kMiB, budget));
  EXPECT_EQ(budget, 3 * kMiB);

  int64_t small = kMiB / 2;
  EXPECT_FALSE(vulkanSlotUnchanged(owner, 1, array.get(), kMiB, small));
  EXPECT_EQ(small, kMiB / 2);

  // Another binding has its own record; another length is another array.
  EXPECT_FALSE(vulkanSlotUnchanged(owner, 2, array.get(), kMiB, budget));
  EXPECT_FALSE(vulkanSlotUnchanged(owner, 1, array.get(), kMiB - 16, budget));
  EXPECT_FALSE(vulkanSlotUnchanged(owner, 1, array.get(), kMiB, budget));
  EXPECT_TRUE(vulkanSlotUnchanged(owner, 1, array.get(), kMiB, budget));
}

TEST(UploadSkip, AWriteMakesItChangedOnceAndTheRecordFollows) {
  VulkanSlotOwner owner;
  LargeArrayPtr array(allocLargeArray(kMiB, 1, nullptr));
  int64_t budget = 64 * kMiB;
  vulkanSlotUnchanged(owner, 3, array.get(), kMiB, budget);
  ASSERT_TRUE(vulkanSlotUnchanged(owner, 3, array.get(), kMiB, budget));
  static_cast<char*>(array.get())[kMiB / 2] = 1;
  EXPECT_FALSE(vulkanSlotUnchanged(owner, 3, array.get(), kMiB, budget));
  EXPECT_TRUE(vulkanSlotUnchanged(owner, 3, array.get(), kMiB, budget));
  EXPECT_EQ(owner.slots[3].lastAddress, array.get());
  EXPECT_EQ(owner.slots[3].lastLength, kMiB);
}

TEST(UploadSkip, SmallOrUnversionedArraysAreNeverUnchanged) {
  VulkanSlotOwner owner;
  int64_t budget = 64 * kMiB;
  LargeArrayPtr array(allocLargeArray(48 * 1024, 1, nullptr));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(vulkanSlotUnchanged(owner, 1, array.get(), 48 * 1024, budget));
  }
  EXPECT_EQ(owner.slots[1].lastVersion, -1);
  // 65535 bytes of a large array: still under the minimum.
  LargeArrayPtr large(allocLargeArray(kMiB, 1, nullptr));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(vulkanSlotUnchanged(owner, 2, large.get(), 65535, budget));
  }
  // Memory the host-array table does not know has no version.
  std::vector<char> heap(kMiB);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(vulkanSlotUnchanged(owner, 4, heap.data(), kMiB, budget));
  }
  EXPECT_EQ(budget, 64 * kMiB);
  EXPECT_FALSE(vulkanSlotUnchanged(owner, kVulkanBindingSlots, large.get(), kMiB, budget));
}

}  // namespace
}  // namespace ot
