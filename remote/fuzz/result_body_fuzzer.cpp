// libFuzzer target over the check of a DONE's result body: the first byte
// picks the layout's reductions, their strides, the device folds and the
// tile's items; the rest is the DONE payload. Whatever the body says, every
// result slice the check lets through is the tile's range of its array,
// inside the payload with exactly its key's bytes, and every partial lies inside PARTS;
// the slices are then written into arrays of exactly their size, so
// AddressSanitizer sees any byte outside them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "par/layout.h"
#include "protocol/tile_messages.h"
#include "remote/remote_slices.h"
#include "remote/result_body.h"

namespace {

using Bytes = std::span<const uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(Bytes outer, Bytes view) {
  return view.empty() ||
         (view.data() >= outer.data() && view.data() + view.size() <= outer.data() + outer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const Bytes payload(data + 1, size - 1);

  ot::ParLayout layout{};
  layout.reductionCount = pick & 3u;
  for (uint32_t r = 0; r < layout.reductionCount; ++r) layout.reductionStride[r] = (pick & 4u) ? 16 : 8;
  layout.devred = (pick & 8u) != 0;
  layout.devlast = (pick & 16u) != 0;
  const int64_t tileItems = 1 + (pick >> 5) * 37;

  // A written argument array of 64 four-byte elements and a named buffer of
  // 10 eight-byte ones, each allocated at exactly its size.
  std::vector<uint8_t> array(64 * 4);
  std::vector<uint8_t> buffer(10 * 8);
  ot::ResultTargets targets;
  targets.at[targets.count++] = {ot::kSliceOfArray, 1, array.data(), {64 * 4, 4, 1, 0, 1}};
  targets.at[targets.count++] = {ot::kSliceOfBuffer, 0, buffer.data(), {10 * 8, 8, 1, 0, 1}};

  const ot::Done done = ot::readDone(payload);
  ot::Decoded<ot::CheckedResult> checked = ot::checkResultBody(done, targets, layout, 0, tileItems);
  if (!checked) return 0;

  check(checked->sliceCount <= targets.count);
  for (uint32_t s = 0; s < checked->sliceCount; ++s) {
    const ot::ResultSlice& slice = checked->slices[s];
    const bool ofArray = slice.key.kind == ot::kSliceOfArray;
    const std::vector<uint8_t>& into = ofArray ? array : buffer;
    check(slice.key.byteOffset >= 0 && slice.key.byteLength > 0);
    check(static_cast<uint64_t>(slice.key.byteLength) == slice.bytes.size());
    check(slice.key.byteOffset + slice.key.byteLength <= static_cast<int64_t>(into.size()));
    check(slice.target == into.data() + slice.key.byteOffset);
    check(inside(payload, slice.bytes));
    std::memcpy(slice.target, slice.bytes.data(), slice.bytes.size());
  }
  check(checked->partSets >= 0 && checked->partSets <= ot::partialSetsAtMost(layout, tileItems));
  for (uint32_t r = 0; r < layout.reductionCount; ++r) {
    check(checked->parts[r].size() ==
          static_cast<size_t>(checked->partSets * layout.reductionStride[r]));
    check(inside(payload, checked->parts[r]));
  }
  check(checked->kernelMicros >= 0);
  return 0;
}
