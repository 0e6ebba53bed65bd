/*
 * Implements the sum block. body adds its piece of x into the record's sum, mergeArgs folds one
 * record's sum into another, and resetArgs zeroes it, so pieces can run on separate records and
 * then be combined. sourceText builds the PTX and SPIR-V sections once.
 */
#include "par/examples/sum.h"

#include <string>

#include "par/examples/source_builder.h"

namespace ot::examples {

namespace {

alignas(4) const uint32_t kSumWords[] = {
#include "sum.comp.inc"
};

constexpr std::string_view kSumPtx =
#include "sum.ptx.inc"
    ;

}  // namespace

SumBlock::SumBlock(const float* x, int64_t n) : ExampleBlock(SumRecord{.x = x}, "sum"), n_(n) {}

void SumBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  SumRecord r = readRecord<SumRecord>(bytes);
  double local = 0;
  // Adds into a local double and writes the record only once, after the loop.
  for (int64_t i = lo; i < hi; ++i) local += double{r.x[i]};
  r.sum += local;
  writeRecord(bytes, r);
}

void SumBlock::mergeArgs(uint8_t* destination, const uint8_t* source) {
  SumRecord into = readRecord<SumRecord>(destination);
  // Only sum is combined and destination keeps its own x: partial sums of 1.5 and 2.5 give 4.0.
  into.sum += readRecord<SumRecord>(source).sum;
  writeRecord(destination, into);
}

void SumBlock::resetArgs(uint8_t* bytes) {
  SumRecord r = readRecord<SumRecord>(bytes);
  // Zeroing sum alone leaves x in place for the next run.
  r.sum = 0;
  writeRecord(bytes, r);
}

SourceView SumBlock::sourceText() const {
  static const SourceView text =
      SourceBuilder()
          .ptxSection(std::string(kHeaderTokens) + " byval", "sum", kSumPtx)
          .spirvSection("// par", kHeaderTokens, kSumWords)
          .build();
  return text;
}

int64_t SumBlock::arrayBytes(uint32_t id) const {
  return id == 0 ? n_ * int64_t{sizeof(float)} : -1;
}

}  // namespace ot::examples
