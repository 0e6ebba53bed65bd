// libFuzzer target over kernel source texts and header lines, as a daemon
// receives them from programs: every walk over the text, the CPU header's
// piece choice, the variant choice (under each OT_PAR_VARIANT, for devices
// that prefer trips and that do not, and with the text's own first line as
// a device name), and the layout of every section found (and of the input
// as a header), against a block that knows some arrays and globals and one
// that describes its arrays.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "par/cpu_run.h"
#include "par/kernel_source.h"
#include "par/layout.h"
#include "par/tests/fake_block.h"

namespace {

alignas(8) char gArrays[4][4096];
alignas(8) char gGlobal[64];

ot::testing::FakeBlock makeBlock(bool described) {
  ot::testing::FakeBlock block;
  for (uint32_t id = 0; id < 4; ++id) {
    block.arrays[id] = {static_cast<int64_t>(sizeof gArrays[id]), id == 0, id == 3};
    block.put(24 + 8 * id, reinterpret_cast<uint64_t>(gArrays[id]));
  }
  block.arrays[5] = {-1, false, false};  // a size the block cannot give
  block.globals["coeffs"] = {reinterpret_cast<uint64_t>(gGlobal), sizeof gGlobal, true, false};
  block.put<uint32_t>(56, 3);
  block.put<uint32_t>(60, 5);
  if (described) block.described = {{{0, 24}, {1, 32}, {2, 40}, {3, 48}}};
  return block;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void layoutOf(ot::SourceView header, bool described) {
  ot::testing::FakeBlock block = makeBlock(described);
  for (int64_t hi : {int64_t{1}, int64_t{1000}}) {
    std::optional<ot::ParLayout> layout = ot::buildLayout(block, header, 0, hi, 0, hi);
    if (!layout) continue;
    check(layout->argsSize >= 1 && layout->argsSize <= block.argsBytes());
    check(layout->arrayCount <= ot::kParLayoutSlots && layout->reductionCount <= ot::kParLayoutSlots);
    for (uint32_t a = 0; a < layout->arrayCount; ++a) {
      check(layout->arrayElemSize[a] >= 1 && layout->arrayBytes[a] >= 1);
      check(layout->arrayPtrOffset[a] >= 0 && layout->arrayPtrOffset[a] + 8 <= layout->argsSize);
      if (described) check(layout->arrayBytes[a] <= block.arrayBytes(uint32_t(layout->arrayId[a])));
    }
    for (uint32_t r = 0; r < layout->reductionCount; ++r) {
      check(layout->reductionStride[r] >= layout->reductionSize[r] && layout->reductionSize[r] >= 0);
    }
    // Folding partials never reads past what it is given.
    ot::ParBodyChunk body(std::vector<uint8_t>(64, 0), "fuzz");
    std::vector<uint8_t> bytes(256, 1);
    std::vector<std::span<const uint8_t>> partials(layout->reductionCount, bytes);
    ot::mergeReductionPartials(*layout, body, partials, std::min<int64_t>(layout->partialSets, 64));
    ot::setLaunchGeometry(*layout, INT64_MIN / 2, INT64_MAX / 2);
  }
}

bool sameSection(const std::optional<ot::SourceView>& a, const std::optional<ot::SourceView>& b) {
  return a.has_value() == b.has_value() && (!a || (a->data() == b->data() && a->size() == b->size()));
}

// The section pickVariantSection gives is the one findSourceSection gives
// for the variant useTripsVariant chose; both lie inside the text.
void chooseVariants(ot::SourceView text, size_t seed) {
  static constexpr const char* kVariants[] = {nullptr, "trips", "plain", "Trips"};
  if (const char* variant = kVariants[seed % std::size(kVariants)]) {
    setenv("OT_PAR_VARIANT", variant, 1);
  } else {
    unsetenv("OT_PAR_VARIANT");
  }
  const std::optional<std::string_view> devices[] = {
      std::nullopt, "NVIDIA GeForce RTX 4090", "V3D 7.1", "llvmpipe (LLVM 15.0.6, 256 bits)",
      ot::headerLine(text)};
  for (const char* api : {"spirv", "ptx", "msl"}) {
    for (const std::optional<std::string_view>& device : devices) {
      for (bool fallback : {false, true}) {
        std::optional<ot::SourceView> picked = ot::pickVariantSection(text, api, fallback, device);
        const bool trips = ot::useTripsVariant(api, device);
        check(sameSection(picked, ot::findSourceSection(text, api, fallback, trips)));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so a read past the text is a read past the buffer.
  auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  ot::SourceView text(copy.get(), size);

  ot::isGpuSource(text);
  ot::pairsParity(text);
  ot::cpuHeaderIsCoarse(text);
  chooseVariants(text, size);
  check(ot::sourceTextLength(text) <= size);
  for (const char* api : {"spirv", "ptx"}) {
    for (bool trips : {false, true}) {
      std::optional<ot::SourceView> section = ot::findSourceSection(text, api, true, trips);
      if (!section) continue;
      check(section->data() >= text.data() && section->data() + section->size() == text.data() + size);
      std::span<const uint32_t> words = ot::spirvWords(*section);
      check(words.empty() || reinterpret_cast<const char*>(words.data() + words.size()) <=
                                 text.data() + size);
      ot::nextSpirvSection(*section);
      layoutOf(*section, false);
    }
  }
  layoutOf(text, false);
  layoutOf(text, true);
  return 0;
}
