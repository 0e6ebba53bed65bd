// A bounded table of what a GPU worker makes from kernel texts (pipelines,
// modules, or only the memory that a text failed), found by the text's
// bytes: its content hash first, then every byte compared, so two texts
// are one entry exactly when their bytes are equal, wherever they lie. Each
// entry keeps its own copy of the bytes.
//
// At most `slots` entries and `byteBudget` bytes of copies. An entry that a
// block holds (hold/release) is never let go; when a new one needs room,
// the entry unused for longest among the others goes first (the caller's
// letGo frees what it made). No lock: the caller guards the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/content_hash.h"

namespace ot {

template <typename Value>
class KernelTextTable {
 public:
  KernelTextTable(size_t slots, uint64_t byteBudget) : slots_(slots), byteBudget_(byteBudget) {}

  // The slot of the entry with exactly these bytes, now its latest use;
  // -1 when there is none.
  int32_t find(std::string_view bytes) {
    const uint64_t hash = contentHash(bytes.data(), bytes.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.used && slot.hash == hash && slot.bytes == bytes) {
        slot.lastUse = ++clock_;
        return static_cast<int32_t>(i);
      }
    }
    return -1;
  }

  // A new entry for these bytes (which find did not find), made room for
  // by letting go unheld entries, least recently used first; letGo(value)
  // is called for each. -1, changing nothing, when the bytes alone pass the
  // budget or the held entries leave no room.
  template <typename LetGo>
  int32_t add(std::string_view bytes, Value value, LetGo&& letGo) {
    if (bytes.size() > byteBudget_) return -1;
    for (;;) {
      int32_t empty = -1;
      int32_t victim = -1;
      for (size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (!slot.used) {
          if (empty < 0) empty = static_cast<int32_t>(i);
        } else if (slot.holds == 0 && (victim < 0 || slot.lastUse < slots_[victim].lastUse)) {
          victim = static_cast<int32_t>(i);
        }
      }
      if (empty >= 0 && bytes_ + bytes.size() <= byteBudget_) {
        Slot& slot = slots_[empty];
        slot.used = true;
        slot.hash = contentHash(bytes.data(), bytes.size());
        slot.bytes.assign(bytes);
        slot.value = std::move(value);
        slot.holds = 0;
        slot.lastUse = ++clock_;
        slot.id = ++made_;
        bytes_ += bytes.size();
        ++count_;
        return empty;
      }
      if (victim < 0) return -1;
      letGo(slots_[victim].value);
      remove(victim);
    }
  }

  bool used(int32_t slot) const { return inRange(slot) && slots_[slot].used; }
  // The slot's value; the slot must be used.
  Value& value(int32_t slot) { return slots_[slot].value; }
  const Value& value(int32_t slot) const { return slots_[slot].value; }
  // Never the same for two entries made by this table.
  uint64_t id(int32_t slot) const { return used(slot) ? slots_[slot].id : 0; }

  void hold(int32_t slot) {
    if (used(slot)) ++slots_[slot].holds;
  }
  void release(int32_t slot) {
    if (used(slot) && slots_[slot].holds > 0) --slots_[slot].holds;
  }

  size_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    bool used = false;
    uint64_t hash = 0;
    std::string bytes;
    Value value{};
    uint32_t holds = 0;
    uint64_t lastUse = 0;
    uint64_t id = 0;
  };

  bool inRange(int32_t slot) const { return slot >= 0 && static_cast<size_t>(slot) < slots_.size(); }

  void remove(int32_t index) {
    Slot& slot = slots_[index];
    bytes_ -= slot.bytes.size();
    --count_;
    slot = Slot{};
  }

  std::vector<Slot> slots_;
  uint64_t byteBudget_;
  uint64_t bytes_ = 0;
  size_t count_ = 0;
  uint64_t clock_ = 0;
  uint64_t made_ = 0;
};

}  // namespace ot
