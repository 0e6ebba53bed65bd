// libFuzzer target over the CUDA worker's arithmetic on header values, as a
// daemon receives them from programs: a header line and a tile size, item
// range and tile (the first 32 bytes) go through the layout, the async
// path's rules and the tile slices. Every slice of a tile no longer than the
// tile size must fit the buffer sized for that tile size and lie inside its
// binding; UBSan catches any arithmetic that overflows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/cuda/cuda_layout_bindings.h"
#include "par/tests/fake_block.h"

namespace {

alignas(8) char gArrays[3][4096];
alignas(8) char gGlobal[1000];

void check(bool ok) {
  if (!ok) std::abort();
}

int64_t read64(const uint8_t* data) {
  int64_t v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  // A tile size and item count the daemon would accept, and any tile in
  // the block no longer than the tile size.
  const int64_t items = 1 + static_cast<int64_t>(static_cast<uint64_t>(read64(data)) % 100000);
  const int64_t tileItems =
      1 + static_cast<int64_t>(static_cast<uint64_t>(read64(data + 8)) % 100000);
  const int64_t lo =
      static_cast<int64_t>(static_cast<uint64_t>(read64(data + 16)) % static_cast<uint64_t>(items));
  const int64_t length = 1 + static_cast<int64_t>(static_cast<uint64_t>(read64(data + 24)) %
                                                  static_cast<uint64_t>(tileItems));
  const int64_t hi = lo + length < items ? lo + length : items;
  ot::SourceView header(reinterpret_cast<const char*>(data + 32), size - 32);

  ot::testing::FakeBlock block;
  for (uint32_t id = 0; id < 3; ++id) {
    block.arrays[id] = {static_cast<int64_t>(sizeof gArrays[id]), id == 0, id == 2};
    block.put(24 + 8 * id, reinterpret_cast<uint64_t>(gArrays[id]));
  }
  block.globals["g"] = {reinterpret_cast<uint64_t>(gGlobal), sizeof gGlobal, false, true};
  std::optional<ot::ParLayout> layout = ot::buildLayout(block, header, 0, items, 0, items);
  if (!layout) return 0;
  ot::cudaTileBytes(*layout, tileItems);
  ot::cudaTileBytes(*layout, 1);
  if (!ot::cudaLayoutEligible(*layout)) return 0;
  for (uint32_t k = 0; k < ot::cudaBindingCount(*layout); ++k) {
    ot::CudaBindingView b = ot::cudaBindingAt(*layout, block.argsBase(), k);
    if (!b.sliced) continue;
    const int64_t buffer = ot::cudaSliceBufferBytes(b, tileItems);
    ot::CudaSlice slice = ot::cudaTileSlice(b, lo, hi);
    check(slice.bytes >= 0 && slice.bytes <= buffer);
    check(slice.first >= 0 && slice.first <= b.bytes / b.elemSize);
    check(slice.bytes <= b.bytes - slice.first * b.elemSize);
  }
  return 0;
}
