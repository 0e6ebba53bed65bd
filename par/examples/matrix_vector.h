// The matrix-vector example block, a CPU-only coarse block: item i computes
// y[i] = row i of a (rows x cols, row-major) times x. Every item costs the
// same, so its CPU header asks for coarse pieces (" size", no " loop"): one
// piece per lane, no stealing. It has no GPU version.
#pragma once

#include <cstdint>

#include "par/examples/example_block.h"

namespace ot::examples {

struct MatrixVectorRecord {
  RecordHead head;
  const float* a = nullptr;  // byte 24
  const float* x = nullptr;  // byte 32
  float* y = nullptr;        // byte 40
  int64_t cols = 0;          // byte 48
};
static_assert(sizeof(MatrixVectorRecord) == 56);

class MatrixVectorBlock : public ExampleBlock<MatrixVectorBlock, MatrixVectorRecord> {
 public:
  static constexpr std::string_view kSourceHeader = "// otrun cpu size=56";

  MatrixVectorBlock(const float* a, const float* x, float* y, int64_t cols);

  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  SourceView sourceText() const override;
};

}  // namespace ot::examples
