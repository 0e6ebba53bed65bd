// The butterfly example block, a block with pair parity: items 2k and 2k+1
// replace v[2k] and v[2k+1] by their sum and difference. The even item reads
// the pair and the odd one writes from what it read, so a run must never
// begin on an odd item: the header's " pairs=0" keeps every split point and
// every GPU invocation on an even item. Array 0 is v.
#pragma once

#include <cstdint>
#include <string_view>

#include "par/examples/example_block.h"

namespace ot::examples {

struct ButterflyRecord {
  RecordHead head;
  float* v = nullptr;  // byte 24
  int64_t n = 0;       // byte 32: elements of v
};
static_assert(sizeof(ButterflyRecord) == 40);

class ButterflyBlock : public ExampleBlock<ButterflyBlock, ButterflyRecord> {
 public:
  static constexpr std::string_view kHeaderTokens = " size=40 buf=24:0:4 fp=0:1:0:1 ops=2 pairs=0";

  ButterflyBlock(float* v, int64_t n);

  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  SourceView sourceText() const override;
  int64_t arrayBytes(uint32_t id) const override;
};

}  // namespace ot::examples
