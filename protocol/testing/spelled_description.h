// Test helper: a block description spelled out item by item on the test's
// side, independent of the codec under test, so that tables can state the
// exact bytes of good and malformed descriptions (counts that lie, slots
// outside the record, contents cut short). A value; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::testing {

struct SpelledDescription {
  struct Array {
    uint32_t offset = 0;
    uint64_t id = 0;
    uint64_t size = 0;
    uint8_t readOnly = 0, sliced = 0, writeOnly = 0;  // the arrays' flag order
    std::vector<uint8_t> contents = {};               // written as they are
  };
  struct Buffer {
    std::string name;
    uint64_t size = 0;
    uint8_t readOnly = 0, writeOnly = 0, sliced = 0;  // the buffers' flag order
    std::vector<uint8_t> contents = {};
  };

  std::string name = "blk";
  std::string source;  // the source blob's bytes
  uint32_t recordSize = 0;
  std::vector<uint8_t> record;  // written as they are (none: not sent)
  std::vector<Array> arrays;
  std::vector<Buffer> buffers;
  std::optional<uint32_t> arrayCount, bufferCount;  // counts that lie

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b;
    auto le = [&](uint64_t v, int width) {
      for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto text = [&](std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
    auto raw = [&](const std::vector<uint8_t>& x) { b.insert(b.end(), x.begin(), x.end()); };
    le(name.size(), 4);
    text(name);
    le(source.size(), 4);
    text(source);
    le(recordSize, 4);
    raw(record);
    le(arrayCount.value_or(static_cast<uint32_t>(arrays.size())), 4);
    for (const Array& a : arrays) {
      le(a.offset, 4);
      le(a.id, 8);
      le(a.size, 8);
      b.insert(b.end(), {a.readOnly, a.sliced, a.writeOnly});
      raw(a.contents);
    }
    le(bufferCount.value_or(static_cast<uint32_t>(buffers.size())), 4);
    for (const Buffer& f : buffers) {
      le(f.name.size(), 4);
      text(f.name);
      le(f.size, 8);
      b.insert(b.end(), {f.readOnly, f.writeOnly, f.sliced});
      raw(f.contents);
    }
    return b;
  }
};

}  // namespace ot::testing
