// Map: text keys (equal by their bytes) to values, kept in the order the
// keys were first set, so reports and feeds list entries as they appeared.
// One thread at a time; the owner's lock guards a shared map.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ot {

template <class Value>
class Map {
 public:
  using Entry = std::pair<std::string, Value>;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries in insertion order.
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  template <class V>
  friend const V* mapGet(const Map<V>& map, std::string_view key);
  template <class V>
  friend V* mapGetMutable(Map<V>& map, std::string_view key);
  template <class V>
  friend void mapSet(Map<V>& map, std::string_view key, V value);

 private:
  // Lets the index be searched with a string_view without making a string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;  // key -> entry
};

// The value under key, or null when there is none. The pointer stays valid
// until the next mapSet.
template <class V>
const V* mapGet(const Map<V>& map, std::string_view key) {
  auto found = map.index_.find(key);
  return found == map.index_.end() ? nullptr : &map.entries_[found->second].second;
}

// The value under key for changing in place (a text grown where it stands),
// or null when there is none. The pointer stays valid until the next mapSet.
template <class V>
V* mapGetMutable(Map<V>& map, std::string_view key) {
  auto found = map.index_.find(key);
  return found == map.index_.end() ? nullptr : &map.entries_[found->second].second;
}

// Replaces the value of an existing key, which keeps its place, or appends
// the key at the end.
template <class V>
void mapSet(Map<V>& map, std::string_view key, V value) {
  auto found = map.index_.find(key);
  if (found != map.index_.end()) {
    map.entries_[found->second].second = std::move(value);
    return;
  }
  map.index_.emplace(std::string(key), map.entries_.size());
  map.entries_.emplace_back(std::string(key), std::move(value));
}

}  // namespace ot
