/*
 * Gives the square-sum block its CPU body and its SPIR-V text. body adds the squares of its items,
 * in double, into the record's sum. sourceText returns one of two texts, each built once, that
 * differ only in the " devlast" token chosen by foldOnDevice_.
 */
#include "par/examples/square_sum.h"

#include <string>

#include "par/examples/source_builder.h"

namespace ot::examples {

namespace {

// "main" and "par_fold" linked into one module.
alignas(4) const uint32_t kSquareSumWords[] = {
#include "square_sum.comp.inc"
};

}  // namespace

SquareSumBlock::SquareSumBlock(const float* x, int64_t n, bool foldOnDevice)
    : ParBodyChunkOf(x, n), foldOnDevice_(foldOnDevice) {
  // Overrides the name the sum base set, so this block is known by its own name.
  name = "square_sum";
}

void SquareSumBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  SumRecord r = readRecord<SumRecord>(bytes);
  double local = 0;
  // Each float is widened before squaring, so the square is not rounded to float.
  for (int64_t i = lo; i < hi; ++i) local += double{r.x[i]} * double{r.x[i]};
  r.sum += local;
  writeRecord(bytes, r);
}

SourceView SquareSumBlock::sourceText() const {
  static const SourceView hostFolded =
      SourceBuilder().spirvSection("// par", kHeaderTokens, kSquareSumWords).build();
  static const SourceView deviceFolded =
      SourceBuilder()
          .spirvSection("// par", std::string(kHeaderTokens) + " devlast", kSquareSumWords)
          .build();
  return foldOnDevice_ ? deviceFolded : hostFolded;
}

}  // namespace ot::examples
