// Test helper: a block whose answers to the layout's queries come from small
// tables the test fills in, over a 64-byte record that is all zeros at first.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "par/chunk.h"
#include "par/layout.h"

namespace ot::testing {

struct FakeArray {
  int64_t bytes = 0;
  bool readOnly = false;
  bool writeOnly = false;
};

struct FakeGlobal {
  uint64_t address = 0;
  int64_t bytes = 0;
  bool readOnly = false;
  bool writeOnly = false;
};

class FakeBlock : public ParChunk {
 public:
  std::map<uint32_t, FakeArray> arrays;
  std::map<std::string, FakeGlobal, std::less<>> globals;
  std::vector<uint8_t> record = std::vector<uint8_t>(64, 0);
  bool knowsRecordLength = true;
  // Set for a block rebuilt from a description: id -> pointer offset.
  std::optional<std::map<uint32_t, int64_t>> described;
  // The block's last word on a finished layout.
  std::function<bool(const ParLayout&)> accepts;

  template <class T>
  void put(size_t offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof value);
  }

  int64_t arrayBytes(uint32_t id) const override {
    auto it = arrays.find(id);
    return it == arrays.end() ? -1 : it->second.bytes;
  }
  bool arrayReadOnly(uint32_t id) const override {
    auto it = arrays.find(id);
    return it != arrays.end() && it->second.readOnly;
  }
  bool arrayWriteOnly(uint32_t id) const override {
    auto it = arrays.find(id);
    return it != arrays.end() && it->second.writeOnly;
  }
  uint64_t globalAddress(std::string_view name) const override { return global(name).address; }
  int64_t globalBytes(std::string_view name) const override { return global(name).bytes; }
  bool globalReadOnly(std::string_view name) const override { return global(name).readOnly; }
  bool globalWriteOnly(std::string_view name) const override { return global(name).writeOnly; }
  uint8_t* argsBase() override { return record.data(); }
  int64_t argsBytes() const override {
    return knowsRecordLength ? static_cast<int64_t>(record.size()) : -1;
  }
  std::string_view blockName() const override { return "fake"; }
  bool hasDescribedArrays() const override { return described.has_value(); }
  bool acceptsLayout(const ParLayout& layout) const override { return !accepts || accepts(layout); }
  int64_t describedArrayPtrOffset(uint32_t id) const override {
    if (!described) return -1;
    auto it = described->find(id);
    return it == described->end() ? -1 : it->second;
  }

 private:
  FakeGlobal global(std::string_view name) const {
    auto it = globals.find(name);
    return it == globals.end() ? FakeGlobal{} : it->second;
  }
};

}  // namespace ot::testing
