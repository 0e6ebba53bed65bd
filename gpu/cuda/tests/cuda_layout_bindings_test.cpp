// The asynchronous path's rules on a layout: its bindings, their tile
// slices, eligibility and the bytes a tile moves.
#include "gpu/cuda/cuda_layout_bindings.h"

#include <gtest/gtest.h>

#include <limits>

#include "par/tests/fake_block.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::FakeArray;
using testing::FakeBlock;
using testing::FakeGlobal;

// A block of two arrays (0 read-only at byte 24, 1 written at byte 32) and
// one global "g", over which each case's header builds a layout.
struct Blocks {
  Blocks() {
    block.arrays[0] = FakeArray{4000, true, false};
    block.arrays[1] = FakeArray{4000, false, false};
    block.put<uint64_t>(24, 0x10000);
    block.put<uint64_t>(32, 0x20000);
    block.globals["g"] = FakeGlobal{0x30000, 400, false, true};
  }
  ParLayout layout(const std::string& header) {
    std::optional<ParLayout> l = buildLayout(block, header, 0, 100, 0, 100);
    EXPECT_TRUE(l) << header;
    return l.value_or(ParLayout{});
  }
  FakeBlock block;
};

TEST(CudaLayoutBindings, ArraysThenGlobalsWithTheirAddresses) {
  Blocks b;
  ParLayout l = b.layout("// size=64 buf=24:0:4 buf=32:1:4 glob=g:4 fp=1:1:0:1 gfp=g:2:0:2");
  ASSERT_EQ(cudaBindingCount(l), 3u);
  CudaBindingView x = cudaBindingAt(l, b.block.argsBase(), 0);
  EXPECT_EQ(x.host, 0x10000u);
  EXPECT_TRUE(x.readOnly);
  EXPECT_FALSE(x.sliced);
  CudaBindingView y = cudaBindingAt(l, b.block.argsBase(), 1);
  EXPECT_EQ(y.host, 0x20000u);
  EXPECT_TRUE(y.sliced);
  EXPECT_EQ(y.stride, 1);
  CudaBindingView g = cudaBindingAt(l, b.block.argsBase(), 2);
  EXPECT_TRUE(g.global);
  EXPECT_TRUE(g.writeOnly);
  EXPECT_EQ(g.host, 0x30000u);
  EXPECT_EQ(g.bytes, 400);
  EXPECT_EQ(g.stride, 2);
  EXPECT_EQ(cudaBindingAt(l, nullptr, 0).host, 0u);
}

struct SliceCase {
  const char* name;
  int64_t stride, begin, end, lo, hi;
  int64_t first, bytes;
};

class TileSliceTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(TileSliceTest, ClampsToTheBinding) {
  const SliceCase& c = GetParam();
  CudaBindingView b;
  b.host = 1000;
  b.bytes = 400;  // 100 elements of 4 bytes
  b.elemSize = 4;
  b.sliced = true;
  b.stride = c.stride;
  b.begin = c.begin;
  b.end = c.end;
  CudaSlice s = cudaTileSlice(b, c.lo, c.hi);
  EXPECT_EQ(s.first, c.first);
  EXPECT_EQ(s.bytes, c.bytes);
  EXPECT_EQ(s.host, 1000u + static_cast<uint64_t>(c.first) * 4);
}

constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() / 2;

INSTANTIATE_TEST_SUITE_P(
    Slices, TileSliceTest,
    ::testing::Values(SliceCase{"one per item", 1, 0, 1, 10, 20, 10, 40},
                      SliceCase{"halo clamped below", 1, -1, 2, 0, 5, 0, 24},
                      SliceCase{"halo inside", 1, -1, 2, 10, 20, 9, 48},
                      SliceCase{"halo clamped above", 1, -1, 2, 95, 100, 94, 24},
                      SliceCase{"two per item", 2, 0, 2, 3, 5, 6, 16},
                      SliceCase{"past the end is empty", 1, 0, 1, 100, 120, 100, 0},
                      SliceCase{"empty tile", 1, 0, 1, 7, 7, 7, 0},
                      SliceCase{"inverted tile", 1, 0, 1, 9, 4, 9, 0},
                      SliceCase{"inverted footprint", 1, 3, 1, 10, 11, 13, 0},
                      SliceCase{"overflowing stride", kHuge, 0, 1, 3, 9, 100, 0},
                      SliceCase{"overflowing begin", 1, -kHuge * 2, 1, 0, 4, 0, 16}),
    ot::testing::RowName());

TEST(CudaLayoutBindings, SliceBufferIsClampedToTheBinding) {
  CudaBindingView b;
  b.bytes = 400;
  b.elemSize = 4;
  b.stride = 1;
  b.begin = -1;
  b.end = 2;
  EXPECT_EQ(cudaSliceBufferBytes(b, 10), 4 * 13);
  EXPECT_EQ(cudaSliceBufferBytes(b, 1000), 400);
  b.stride = kHuge;
  EXPECT_EQ(cudaSliceBufferBytes(b, 1000), 400);
  b.stride = 1;
  b.begin = 5;  // inverted
  b.end = 0;
  EXPECT_EQ(cudaSliceBufferBytes(b, 2), 0);
}

struct EligibleCase {
  const char* name;
  std::string header;
  bool eligible;
};

class EligibilityTest : public ::testing::TestWithParam<EligibleCase> {};

TEST_P(EligibilityTest, AsksByvalAndSlicesForEveryWrite) {
  Blocks b;
  EXPECT_EQ(cudaLayoutEligible(b.layout(GetParam().header)), GetParam().eligible);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EligibilityTest,
    ::testing::Values(
        EligibleCase{"sliced write", "// size=64 buf=24:0:4 buf=32:1:4 fp=1:1:0:1 byval", true},
        EligibleCase{"without byval", "// size=64 buf=24:0:4 buf=32:1:4 fp=1:1:0:1", false},
        EligibleCase{"written whole", "// size=64 buf=24:0:4 buf=32:1:4 byval", false},
        EligibleCase{"stride 0", "// size=64 buf=32:1:4 fp=1:0:0:1 byval", false},
        EligibleCase{"negative stride", "// size=64 buf=32:1:4 fp=1:-1:0:1 byval", false},
        EligibleCase{"end before begin", "// size=64 buf=32:1:4 fp=1:1:2:1 byval", false},
        EligibleCase{"read-only whole", "// size=64 buf=24:0:4 byval", true},
        EligibleCase{"written global sliced", "// size=64 glob=g:4 gfp=g:1:0:1 byval", true},
        EligibleCase{"written global whole", "// size=64 glob=g:4 byval", false}),
    ot::testing::RowName());

TEST(CudaLayoutBindings, TileBytesCountEachDirection) {
  Blocks b;
  EXPECT_EQ(cudaTileBytes(b.layout("// size=64 buf=24:0:4 fp=0:1:0:1"), 10), 4 * 10 + 4);
  EXPECT_EQ(cudaTileBytes(b.layout("// size=64 buf=32:1:4 fp=1:1:0:1"), 10), 8 * 10 + 8);
  // A write-only global of stride 1 only comes back; of stride 2 it goes too.
  EXPECT_EQ(cudaTileBytes(b.layout("// size=64 glob=g:4 gfp=g:1:0:1"), 10), 44);
  EXPECT_EQ(cudaTileBytes(b.layout("// size=64 glob=g:4 gfp=g:2:0:2"), 10), 2 * 4 * 22);
  EXPECT_EQ(cudaTileBytes(b.layout("// size=64 buf=24:0:4 buf=32:1:4"), 10), 0);
}

}  // namespace
}  // namespace ot
