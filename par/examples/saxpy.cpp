/*
 * Runs saxpy over a piece's items. body updates y in place from the record's a, x and y.
 * sourceText joins a PTX and a SPIR-V section under the same tokens into text kept for the
 * process. arrayBytes sizes x and y from n_, which the record itself does not hold.
 */
#include "par/examples/saxpy.h"

#include <string>

#include "par/examples/source_builder.h"

namespace ot::examples {

namespace {

alignas(4) const uint32_t kSaxpyWords[] = {
#include "saxpy.comp.inc"
};

constexpr std::string_view kSaxpyPtx =
#include "saxpy.ptx.inc"
    ;

}  // namespace

SaxpyBlock::SaxpyBlock(float a, const float* x, float* y, int64_t n)
    : ExampleBlock(SaxpyRecord{.x = x, .y = y, .a = a}, "saxpy"), n_(n) {}

void SaxpyBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  SaxpyRecord r = readRecord<SaxpyRecord>(bytes);
  for (int64_t i = lo; i < hi; ++i) r.y[i] = r.a * r.x[i] + r.y[i];
}

SourceView SaxpyBlock::sourceTextWith(std::string_view headerTokens) {
  return SourceBuilder()
      .ptxSection(std::string(headerTokens) + " byval", "saxpy", kSaxpyPtx)
      .spirvSection("// par", headerTokens, kSaxpyWords)
      .build();
}

SourceView SaxpyBlock::sourceText() const {
  // Built on the first call and shared by every block afterwards.
  static const SourceView text = sourceTextWith(kHeaderTokens);
  return text;
}

int64_t SaxpyBlock::arrayBytes(uint32_t id) const {
  // Ids 0 and 1 are x and y, each n floats, so n 1000 gives 4000 bytes; any other id answers -1.
  return id <= 1 ? n_ * int64_t{sizeof(float)} : -1;
}

}  // namespace ot::examples
