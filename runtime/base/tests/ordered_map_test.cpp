/*
 * Tests Map's ordered key/value behaviour through mapSet and mapGet. Iteration follows first
 * insertion, and a repeated key updates its value without moving. Lookups compare every byte of
 * the key, and a copied map shares no state with its source.
 */
#include "runtime/base/ordered_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ot {
namespace {

using namespace std::string_view_literals;

// Collects keys in iteration order so that order can be compared as one vector.
std::vector<std::string> keys(const Map<int>& map) {
  std::vector<std::string> list;
  for (const auto& [key, value] : map) list.push_back(key);
  return list;
}

// Three distinct keys plus one repeat leave size 3, with "zeta" still first.
TEST(Map, KeepsInsertionOrderAndReplacesInPlace) {
  Map<int> map;
  mapSet(map, "zeta", 1);
  mapSet(map, "alpha", 2);
  mapSet(map, "mid", 3);
  mapSet(map, "zeta", 10);  // keeps its place
  EXPECT_EQ(keys(map), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  ASSERT_NE(mapGet(map, "zeta"), nullptr);
  EXPECT_EQ(*mapGet(map, "zeta"), 10);
  EXPECT_EQ(*mapGet(map, "alpha"), 2);
  EXPECT_EQ(map.size(), 3u);
}

// mapGet returns nullptr both on an empty map and on a key that differs only in case.
TEST(Map, MissingKeyGivesNone) {
  Map<int> map;
  EXPECT_EQ(mapGet(map, "x"), nullptr);
  mapSet(map, "x", 1);
  EXPECT_EQ(mapGet(map, "X"), nullptr);
  EXPECT_EQ(mapGet(map, ""), nullptr);
}

// The string_view literals keep the embedded NUL, so "a" and "a\0b" are distinct keys and "" is a
// key of its own.
TEST(Map, KeysAreEqualByAllTheirBytes) {
  Map<int> map;
  mapSet(map, "a"sv, 1);
  mapSet(map, "a\0b"sv, 2);
  mapSet(map, ""sv, 3);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(*mapGet(map, "a"sv), 1);
  EXPECT_EQ(*mapGet(map, "a\0b"sv), 2);
  EXPECT_EQ(*mapGet(map, ""sv), 3);
}

// Both changing an existing key and adding a new one on the copy must leave the source untouched.
TEST(Map, CopiesAreIndependent) {
  Map<int> map;
  mapSet(map, "k", 1);
  Map<int> copy = map;
  mapSet(copy, "k", 2);
  mapSet(copy, "new", 3);
  EXPECT_EQ(*mapGet(map, "k"), 1);
  EXPECT_EQ(mapGet(map, "new"), nullptr);
  EXPECT_EQ(*mapGet(copy, "k"), 2);
}

}  // namespace
}  // namespace ot
