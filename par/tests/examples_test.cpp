// The example blocks run on the CPU against a direct computation, and their
// PTX and glslc-built SPIR-V versions go through the section search and the
// layout.
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "par/examples/butterfly.h"
#include "par/examples/matrix_vector.h"
#include "par/examples/saxpy.h"
#include "par/examples/square_sum.h"
#include "par/examples/sum.h"
#include "par/kernel_source.h"
#include "par/layout.h"
#include "runtime/testing/case_name.h"

namespace ot::examples {
namespace {

// Runs [0, n) as the CPU lanes do, by hand: the block itself takes the first
// piece, a clone each further one, split at `cuts`; the clones merge back.
void runInPieces(ParChunk& block, int64_t n, const std::vector<int64_t>& cuts) {
  std::vector<std::shared_ptr<ParChunk>> clones;
  int64_t lo = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    int64_t hi = k < cuts.size() ? cuts[k] : n;
    ParChunk* piece = &block;
    if (k > 0) {
      clones.push_back(block.clone());
      piece = clones.back().get();
    }
    piece->start = lo;
    piece->end = hi;
    piece->run();
    lo = hi;
  }
  for (auto& clone : clones) block.merge(*clone);
}

std::vector<float> ramp(int64_t n, float scale) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 97) - 3.0f;
  return v;
}

TEST(ExampleBlocksOnCpu, Saxpy) {
  const int64_t n = 1001;
  std::vector<float> x = ramp(n, 0.5f), y = ramp(n, -0.25f), expected(n);
  for (int64_t i = 0; i < n; ++i) expected[i] = 3.0f * x[i] + y[i];
  SaxpyBlock block(3.0f, x.data(), y.data(), n);
  runInPieces(block, n, {100, 101, 640});
  EXPECT_EQ(y, expected);
}

TEST(ExampleBlocksOnCpu, SumMergesThePieces) {
  const int64_t n = 10000;
  std::vector<float> x = ramp(n, 1.0f);
  double expected = 0;
  for (float v : x) expected += v;
  SumBlock block(x.data(), n);
  runInPieces(block, n, {1, 2500, 2501, 9999});
  EXPECT_NEAR(block.sum(), expected, 1e-9 * std::abs(expected) + 1e-9);
}

TEST(ExampleBlocksOnCpu, ButterflyNeedsEvenSplitPoints) {
  const int64_t n = 1001;  // the last item has no partner
  const std::vector<float> start = ramp(n, 1.0f);
  std::vector<float> expected = start;
  for (int64_t i = 0; i + 1 < n; i += 2) {
    expected[i] = start[i] + start[i + 1];
    expected[i + 1] = start[i] - start[i + 1];
  }
  expected[n - 1] = start[n - 1];

  std::vector<float> v = start;
  ButterflyBlock even(v.data(), n);
  EXPECT_EQ(pairsParity(even.sourceText()), 0);
  runInPieces(even, n, {2, 500, 998});
  EXPECT_EQ(v, expected);

  v = start;
  ButterflyBlock odd(v.data(), n);
  runInPieces(odd, n, {501});  // splits the pair (500, 501)
  EXPECT_NE(v, expected);
}

TEST(ExampleBlocksOnCpu, SquareSumMergesThePiecesAndReducesOnTheDevice) {
  const int64_t n = 70000;
  std::vector<float> x = ramp(n, 1.0f);  // small integers: every order sums exactly
  double expected = 0;
  for (float v : x) expected += double{v} * double{v};
  for (bool foldOnDevice : {true, false}) {
    SquareSumBlock block(x.data(), n, foldOnDevice);
    runInPieces(block, n, {1, 30000, 30001});
    EXPECT_EQ(block.sum(), expected);
    // Groups of 256 threads, one item each, their partials folded on the
    // device into one set, or all left to the host.
    std::optional<ParLayout> layout = buildLayout(block, block.sourceText(), 0, n, 0, n);
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->devred && layout->goff);
    EXPECT_EQ(layout->devlast, foldOnDevice);
    EXPECT_EQ(layout->groups, (n + 255) / 256);
    EXPECT_EQ(layout->partialSets, foldOnDevice ? 1 : layout->groups);
    EXPECT_TRUE(block.sourceText().find(" wg=256 ") != SourceView::npos);
  }
}

TEST(ExampleBlocksOnCpu, MatrixVectorIsCpuOnly) {
  const int64_t rows = 300, cols = 17;
  std::vector<float> a = ramp(rows * cols, 0.125f), x = ramp(cols, 2.0f), y(rows, -1.0f);
  MatrixVectorBlock block(a.data(), x.data(), y.data(), cols);
  runInPieces(block, rows, {75, 150, 225});
  for (int64_t i = 0; i < rows; ++i) {
    float dot = 0;
    for (int64_t j = 0; j < cols; ++j) dot += a[i * cols + j] * x[j];
    EXPECT_EQ(y[i], dot) << i;
  }
  SourceView text = block.sourceText();
  EXPECT_FALSE(isGpuSource(text));
  EXPECT_TRUE(text.starts_with("// otrun cpu size="));
  EXPECT_EQ(findSourceSection(text, "spirv", false, false), std::nullopt);
}

// Distinct descriptor bindings a SPIR-V module declares (OpDecorate Binding).
size_t bindingsOf(std::span<const uint32_t> words) {
  constexpr uint32_t kOpDecorate = 71, kDecorationBinding = 33;
  std::set<uint32_t> bindings;
  for (size_t at = 5; at < words.size();) {
    uint32_t count = words[at] >> 16;
    if (count == 0 || at + count > words.size()) break;
    if ((words[at] & 0xFFFF) == kOpDecorate && count >= 4 && words[at + 2] == kDecorationBinding) {
      bindings.insert(words[at + 3]);
    }
    at += count;
  }
  return bindings.size();
}

struct GpuExample {
  const char* name;
  std::shared_ptr<ParChunk> (*make)(int64_t n, std::vector<float>& a, std::vector<float>& b);
  uint32_t arrays, reductions;
  bool pairs;
  bool ptx;  // has a PTX version (checked in beside its .cu file), before the SPIR-V one
};

const GpuExample kGpuExamples[] = {
    {"saxpy",
     [](int64_t n, std::vector<float>& a, std::vector<float>& b) -> std::shared_ptr<ParChunk> {
       return std::make_shared<SaxpyBlock>(2.0f, a.data(), b.data(), n);
     },
     2, 0, false, true},
    {"sum",
     [](int64_t n, std::vector<float>& a, std::vector<float>&) -> std::shared_ptr<ParChunk> {
       return std::make_shared<SumBlock>(a.data(), n);
     },
     1, 1, false, true},
    {"butterfly",
     [](int64_t n, std::vector<float>& a, std::vector<float>&) -> std::shared_ptr<ParChunk> {
       return std::make_shared<ButterflyBlock>(a.data(), n);
     },
     1, 0, true, true},
    {"square_sum",
     [](int64_t n, std::vector<float>& a, std::vector<float>&) -> std::shared_ptr<ParChunk> {
       return std::make_shared<SquareSumBlock>(a.data(), n);
     },
     1, 1, false, false},  // a SPIR-V version only
};

class GlslcModules : public ::testing::TestWithParam<GpuExample> {};

TEST_P(GlslcModules, GoThroughSectionSearchAndLayout) {
  const GpuExample& c = GetParam();
  const int64_t n = 4096;
  std::vector<float> a(n, 1.0f), b(n, 2.0f);
  std::shared_ptr<ParChunk> block = c.make(n, a, b);
  SourceView text = block->sourceText();
  EXPECT_EQ(text.data(), block->sourceText().data());  // one address for the block's life
  EXPECT_TRUE(isGpuSource(text));
  EXPECT_EQ(sourceTextLength(text), text.size());

  // The PTX version, where there is one, comes first (a PTX search stops at
  // the first SPIR-V section), then the SPIR-V version.
  std::optional<SourceView> ptx = pickVariantSection(text, "ptx", true, std::nullopt);
  std::optional<SourceView> section =
      pickVariantSection(text, "spirv", false, "vulkan:llvmpipe (LLVM 15.0.6, 256 bits):10005:0");
  ASSERT_TRUE(section);
  std::optional<ParLayout> ptxLayout;
  if (!c.ptx) {
    EXPECT_EQ(ptx, std::nullopt);
    EXPECT_EQ(section->data(), text.data());
  } else {
    ASSERT_TRUE(ptx);
    EXPECT_EQ(ptx->data(), text.data());
    EXPECT_GT(section->data(), ptx->data());
    SourceView ptxText = ptx->substr(0, ptx->find('\0'));
    EXPECT_NE(ptxText.find(std::string("\n// fake-kernel: ") + c.name + "\n"), SourceView::npos);
    EXPECT_NE(ptxText.find(".visible .entry par_kernel("), SourceView::npos);
    ptxLayout = buildLayout(*block, *ptx, 0, n, 0, n);
    ASSERT_TRUE(ptxLayout);
    EXPECT_TRUE(ptxLayout->byval);  // the CUDA worker passes the record by value
  }

  std::span<const uint32_t> words = spirvWords(*section);
  ASSERT_GT(words.size(), 5u);
  EXPECT_EQ(words[0], 0x07230203u);  // the SPIR-V magic number

  std::optional<ParLayout> layout = buildLayout(*block, *section, 0, n, 0, n);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->argsSize, block->argsBytes());
  EXPECT_EQ(layout->arrayCount, c.arrays);
  EXPECT_EQ(layout->reductionCount, c.reductions);
  EXPECT_EQ(layout->pairs, c.pairs);
  EXPECT_EQ(layout->items, n);
  // The kernel binds the record, each array, each global and each reduction.
  EXPECT_EQ(bindingsOf(words),
            1 + layout->arrayCount + layout->globalCount + layout->reductionCount);
  // Both versions describe the same bindings.
  if (ptxLayout) {
    EXPECT_EQ(ptxLayout->arrayCount, layout->arrayCount);
    EXPECT_EQ(ptxLayout->reductionCount, layout->reductionCount);
    EXPECT_EQ(ptxLayout->pairs, layout->pairs);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, GlslcModules, ::testing::ValuesIn(kGpuExamples),
                         ot::testing::RowName());

}  // namespace
}  // namespace ot::examples
