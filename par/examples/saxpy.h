// The saxpy example block: y[i] = a * x[i] + y[i] over n items, with a CPU
// body, a PTX version and a SPIR-V version. Arrays: 0 is x (read only), 1 is
// y.
#pragma once

#include <cstdint>
#include <string_view>

#include "par/examples/example_block.h"

namespace ot::examples {

struct SaxpyRecord {
  RecordHead head;
  const float* x = nullptr;  // byte 24
  float* y = nullptr;        // byte 32
  float a = 0;               // byte 40
  float pad = 0;
};
static_assert(sizeof(SaxpyRecord) == 48);

class SaxpyBlock : public ExampleBlock<SaxpyBlock, SaxpyRecord> {
 public:
  // The GPU versions' header tokens (after " spirv=N"; the PTX version adds
  // " byval"): the record's size, x and y with one element per item, and
  // the cost hint.
  static constexpr std::string_view kHeaderTokens =
      " size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 ops=2";

  SaxpyBlock(float a, const float* x, float* y, int64_t n);

  // saxpy's PTX and SPIR-V versions with other header tokens in place of
  // kHeaderTokens (another footprint, y as a named buffer), kept for the
  // life of the process.
  static SourceView sourceTextWith(std::string_view headerTokens);

  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  SourceView sourceText() const override;
  int64_t arrayBytes(uint32_t id) const override;
  bool arrayReadOnly(uint32_t id) const override { return id == 0; }

 private:
  int64_t n_;
};

}  // namespace ot::examples
