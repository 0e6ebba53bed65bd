// KernelTextTable: two texts of one content hash are two entries, each
// found by its own bytes.
#include "par/kernel_text_table.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/base/content_hash.h"
#include "runtime/testing/colliding_text.h"

namespace ot {
namespace {

TEST(KernelTextTable, TextsOfOneHashAreTwoEntriesEachFoundByItsBytes) {
  const std::string first = "// par kernel one: the first of two texts";
  std::string other = first;
  other[3] = 'X';  // in the first block; the second is rewritten
  const std::string second = testing::collidingText(first, other, 1);
  ASSERT_NE(first, second);
  ASSERT_EQ(contentHash(first.data(), first.size()), contentHash(second.data(), second.size()));

  KernelTextTable<int> table(4, 1024);
  int letGo = 0;
  const int32_t one = table.add(first, 1, [&](int) { ++letGo; });
  ASSERT_GE(one, 0);
  EXPECT_EQ(table.find(second), -1) << "a text of the first's hash is not the first";
  const int32_t two = table.add(second, 2, [&](int) { ++letGo; });
  ASSERT_GE(two, 0);
  EXPECT_NE(two, one);
  EXPECT_EQ(table.count(), 2u);
  EXPECT_EQ(letGo, 0);
  ASSERT_EQ(table.find(first), one);
  ASSERT_EQ(table.find(second), two);
  EXPECT_EQ(table.value(table.find(first)), 1);
  EXPECT_EQ(table.value(table.find(second)), 2);
}

}  // namespace
}  // namespace ot
