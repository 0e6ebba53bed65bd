// A block whose clone works for its first calls and then gives none, as a
// block that runs out of memory for copies of its argument record would: a
// worker must not take a result it can no longer check or merge.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "par/chunk.h"

namespace ot::testing {

// `Block`'s clone for the first `clones` calls (a clone of `Block` itself,
// whose own clones are not counted), then none.
template <class Block>
class ClonesRunOut : public Block {
 public:
  template <class... Args>
  explicit ClonesRunOut(int32_t clones, Args&&... args)
      : Block(std::forward<Args>(args)...), left_(clones) {}

  std::shared_ptr<ParChunk> clone() const override {
    if (left_ == 0) return nullptr;
    --left_;
    return Block(*this).clone();
  }

 private:
  mutable int32_t left_;
};

}  // namespace ot::testing
