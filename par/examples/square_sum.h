// The square-sum example block: the sum of x[i]^2 over n floats into the
// record's double, a block that reduces on the device. It is the sum block
// (its record, array and merge) with another body and GPU version: each
// workgroup of 256 items adds up in shared memory and writes one partial
// (" devred wg=256 goff"); folding on the device (" devlast") then runs the
// linked "par_fold" entry, which adds the partials up in parallel into the
// first one, so the host merges a single partial. Array 0 is x (read only).
// Its one GPU version is SPIR-V: there is no PTX version.
#pragma once

#include <cstdint>
#include <string_view>

#include "par/examples/sum.h"

namespace ot::examples {

class SquareSumBlock : public ParBodyChunkOf<SquareSumBlock, SumBlock> {
 public:
  // The sum block's record, x and reduction, reduced in workgroups of 256
  // with one partial per group.
  static constexpr std::string_view kHeaderTokens =
      " size=40 buf=24:0:4 fp=0:1:0:1 red=32:8 devred wg=256 goff ops=2";

  // With foldOnDevice the version also folds the group partials on the
  // device; without, the host folds them all.
  SquareSumBlock(const float* x, int64_t n, bool foldOnDevice = true);

  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  SourceView sourceText() const override;

 private:
  bool foldOnDevice_;
};

}  // namespace ot::examples
