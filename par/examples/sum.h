// The sum example block: a reduction of n floats into the record's double
// sum, with a CPU body and PTX and SPIR-V versions whose threads each write
// one partial. Array 0 is x (read only).
#pragma once

#include <cstdint>
#include <string_view>

#include "par/examples/example_block.h"

namespace ot::examples {

struct SumRecord {
  RecordHead head;
  const float* x = nullptr;  // byte 24
  double sum = 0;            // byte 32: the reduction
};
static_assert(sizeof(SumRecord) == 40);

class SumBlock : public ExampleBlock<SumBlock, SumRecord> {
 public:
  // The record's size, x with one element per item, the 8-byte reduction at
  // byte 32 (partials 8 bytes apart), the cost hint.
  static constexpr std::string_view kHeaderTokens = " size=40 buf=24:0:4 fp=0:1:0:1 red=32:8 ops=1";

  SumBlock(const float* x, int64_t n);

  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  void mergeArgs(uint8_t* destination, const uint8_t* source) override;
  void resetArgs(uint8_t* record) override;
  SourceView sourceText() const override;
  int64_t arrayBytes(uint32_t id) const override;
  bool arrayReadOnly(uint32_t id) const override { return id == 0; }

  double sum() const { return record().sum; }

 private:
  int64_t n_;
};

}  // namespace ot::examples
