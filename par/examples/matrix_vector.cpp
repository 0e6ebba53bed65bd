/*
 * Multiplies a matrix by a vector on the CPU. The constructor packs the pointers and the column
 * count into the record. body reads the record back and fills y for rows lo to hi-1, and
 * sourceText offers only the CPU header.
 */
#include "par/examples/matrix_vector.h"

#include "par/examples/source_builder.h"

namespace ot::examples {

MatrixVectorBlock::MatrixVectorBlock(const float* a, const float* x, float* y, int64_t cols)
    : ExampleBlock(MatrixVectorRecord{.a = a, .x = x, .y = y, .cols = cols}, "matrix_vector") {}

void MatrixVectorBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  MatrixVectorRecord r = readRecord<MatrixVectorRecord>(bytes);
  for (int64_t i = lo; i < hi; ++i) {
    // Row i starts i*cols floats into a: with cols 4, row 2 begins at a[8].
    const float* row = r.a + i * r.cols;
    float dot = 0;
    for (int64_t j = 0; j < r.cols; ++j) dot += row[j] * r.x[j];
    r.y[i] = dot;
  }
}

SourceView MatrixVectorBlock::sourceText() const {
  static const SourceView text = SourceBuilder().textSection(kSourceHeader).build();
  return text;
}

}  // namespace ot::examples
