#include "gpu/vulkan/tests/vulkan_test_kernels.h"

#include "par/examples/source_builder.h"

namespace ot::testing {

namespace {

alignas(4) const uint32_t kDouble32[] = {
#include "double32.comp.inc"
};
alignas(4) const uint32_t kGroupCount[] = {
#include "group_count.comp.inc"
};
alignas(4) const uint32_t kHaloAdd[] = {
#include "halo_add.comp.inc"
};
alignas(4) const uint32_t kBumpCount[] = {
#include "bump_count.comp.inc"
};

}  // namespace

std::span<const uint32_t> double32Words() { return kDouble32; }
std::span<const uint32_t> groupCountWords() { return kGroupCount; }
std::span<const uint32_t> haloAddWords() { return kHaloAdd; }
std::span<const uint32_t> bumpCountWords() { return kBumpCount; }

SourceView spirvText(std::span<const uint32_t> words, std::string_view tokens) {
  return examples::SourceBuilder().spirvSection("// par", tokens, words).build();
}

}  // namespace ot::testing
