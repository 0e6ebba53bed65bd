/*
 * Defines the butterfly block: the constructor packs v and n into the record, and body applies the
 * pair rule over an item range. sourceText joins the embedded GPU sections under the header
 * tokens, and arrayBytes sizes array 0.
 */
#include "par/examples/butterfly.h"

#include <string>

#include "par/examples/source_builder.h"

namespace ot::examples {

namespace {

alignas(4) const uint32_t kButterflyWords[] = {
#include "butterfly.comp.inc"
};

constexpr std::string_view kButterflyPtx =
#include "butterfly.ptx.inc"
    ;

}  // namespace

ButterflyBlock::ButterflyBlock(float* v, int64_t n)
    : ExampleBlock(ButterflyRecord{.v = v, .n = n}, "butterfly") {}

void ButterflyBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  ButterflyRecord r = readRecord<ButterflyRecord>(bytes);
  float a = 0;
  float b = 0;
  for (int64_t i = lo; i < hi; ++i) {
    if (i % 2 == 0) {
      a = r.v[i];
      // With odd n the last even item has no partner and pairs with 0: for n = 5, v[4] stays v[4].
      b = i + 1 < r.n ? r.v[i + 1] : 0.0f;
      r.v[i] = a + b;
    } else {
      r.v[i] = a - b;  // from the pair its even item read
    }
  }
}

SourceView ButterflyBlock::sourceText() const {
  // Built on the first call and shared after that; the PTX section's header adds " byval" to the
  // shared tokens.
  static const SourceView text =
      SourceBuilder()
          .ptxSection(std::string(kHeaderTokens) + " byval", "butterfly", kButterflyPtx)
          .spirvSection("// par", kHeaderTokens, kButterflyWords)
          .build();
  return text;
}

int64_t ButterflyBlock::arrayBytes(uint32_t id) const {
  // For n = 10 array 0 has 40 bytes; every other id gives -1.
  return id == 0 ? record().n * int64_t{sizeof(float)} : -1;
}

}  // namespace ot::examples
