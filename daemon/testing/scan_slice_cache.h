// Test and benchmark reference for the slice cache: the straightforward form
// of the same policy, kept small enough to check by reading. Entries sit in
// a list in the order they were first stored (a replace keeps its place);
// every store and hit takes the next stamp of a use clock; eviction scans
// the whole list for the lowest stamp (a later entry wins only with a
// strictly lower one), stops when that is the entry just stored, and
// removes it, moving every later entry up. SliceCache must evict exactly
// what this evicts. One lock over everything, held while bytes are copied.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/stores/slice_cache.h"

namespace ot::testing {

class ScanSliceCache {
 public:
  explicit ScanSliceCache(int64_t capacity) : capacity_(capacity) {}

  SliceBytes getCachedSlice(const SliceKey& key, uint64_t expectedHash) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = keys_.find(key.text());
    if (found == keys_.end() || found->second->hash != expectedHash) return nullptr;
    found->second->useStamp = ++useClock_;
    return found->second->bytes;
  }

  void putCachedSlice(const SliceKey& key, uint64_t hash, std::span<const uint8_t> bytes) {
    const auto length = static_cast<int64_t>(bytes.size());
    if (length > capacity_) return;
    std::lock_guard<std::mutex> hold(lock_);
    const std::string text = key.text();
    auto found = keys_.find(text);
    std::shared_ptr<Entry> entry;
    if (found != keys_.end()) {
      entry = found->second;
      heldBytes_ -= static_cast<int64_t>(entry->bytes->size());
    } else {
      entry = std::make_shared<Entry>();
      keys_.emplace(text, entry);
      entries_.push_back(entry);
      entry->text = text;
    }
    entry->bytes = std::make_shared<const ByteBuffer>(bytes.begin(), bytes.end());
    entry->hash = hash;
    entry->useStamp = ++useClock_;
    heldBytes_ += length;
    while (heldBytes_ > capacity_ && entries_.size() >= 2) {
      size_t candidate = 0;
      for (size_t i = 1; i < entries_.size(); ++i) {
        if (entries_[i]->useStamp < entries_[candidate]->useStamp) candidate = i;
      }
      if (entries_[candidate] == entry) break;
      heldBytes_ -= static_cast<int64_t>(entries_[candidate]->bytes->size());
      keys_.erase(entries_[candidate]->text);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(candidate));
    }
  }

  uint64_t cachedSliceHash(const SliceKey& key) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = keys_.find(key.text());
    return found == keys_.end() ? 0 : found->second->hash;
  }

  int64_t heldBytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return heldBytes_;
  }

 private:
  struct Entry {
    std::string text;
    uint64_t hash = 0;
    SliceBytes bytes;
    int64_t useStamp = 0;
  };

  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> keys_;
  std::vector<std::shared_ptr<Entry>> entries_;  // in the order first stored
  int64_t heldBytes_ = 0;
  int64_t useClock_ = 0;
  const int64_t capacity_;
};

}  // namespace ot::testing
