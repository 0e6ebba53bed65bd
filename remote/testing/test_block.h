// Test fixture: a block for the remote worker's tests, over int32 arrays
// and one named buffer, with a GPU header the test writes and a CPU body
// that is exact, so a daemon's result compares with the CPU's byte for byte.
// The arrays are shared by the block and its clones; the body runs on
// whatever threads runOnCpu gives it and writes disjoint items only.
//
//   array 0  x  read-only       y[i] = x[i] * scale + y[i]    (when y has items)
//   array 1  y  written         g[i] = x[i] + 1               (when g is written)
//   array 2  w  read-only       sum += x[i]                   (the reduction)
//   buffer "g"
//   record:  head (24) | x @24 | y @32 | w @40 | sum (int64) @48 | scale (int32) @56 | pad
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "par/examples/example_block.h"
#include "par/kernel_source.h"

namespace ot::testing {

struct TestArrays {
  std::vector<int32_t> x, y, w, g;
  bool gReadOnly = true;
  bool gWriteOnly = false;
  std::atomic<int64_t> itemsRun{0};  // items the CPU body ran, over every clone
};

struct TestRecord {
  examples::RecordHead head;
  const int32_t* x = nullptr;
  int32_t* y = nullptr;
  const int32_t* w = nullptr;
  int64_t sum = 0;
  int32_t scale = 0;
  int32_t pad = 0;
};
static_assert(sizeof(TestRecord) == 64);

// x and y with one element per item, the reduction: most tests' header.
inline constexpr std::string_view kScaleHeader =
    "// par size=64 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 red=48:8 ops=2";

// A source text of one text section with that header line, kept for the
// life of the process (caches compare texts by their address).
SourceView testSource(std::string_view header, std::string_view code = {});

class TestBlock : public examples::ExampleBlock<TestBlock, TestRecord> {
 public:
  TestBlock(SourceView source, std::shared_ptr<TestArrays> arrays, int32_t scale = 3);

  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  void mergeArgs(uint8_t* destination, const uint8_t* source) override;
  void resetArgs(uint8_t* record) override;
  SourceView sourceText() const override { return source_; }
  int64_t arrayBytes(uint32_t id) const override;
  bool arrayReadOnly(uint32_t id) const override { return id == 0 || id == 2; }
  uint64_t globalAddress(std::string_view name) const override;
  int64_t globalBytes(std::string_view name) const override;
  bool globalReadOnly(std::string_view name) const override;
  bool globalWriteOnly(std::string_view name) const override;

  int64_t sum() const { return record().sum; }
  TestArrays& arrays() const { return *arrays_; }

 private:
  SourceView source_;
  std::shared_ptr<TestArrays> arrays_;
};

}  // namespace ot::testing
