// libFuzzer target over SPIR-V version texts as the daemon receives them:
// the kernel layer's own reads (header tokens, module words, capabilities,
// can-run checks), never the driver. The first input byte shifts the text
// off word alignment and picks the device features; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/vulkan/vulkan_kernel_header.h"

namespace {

// Reads every byte of the span, so a span past the input is found.
uint32_t touch(std::span<const char> bytes) {
  uint32_t sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  // The text in a buffer of its own size (so ASan sees any read past it),
  // starting 0 to 3 bytes past a word boundary.
  const size_t shift = control & 3;
  std::vector<char> storage(shift + size - 1);
  if (size > 1) std::memcpy(storage.data() + shift, data + 1, size - 1);
  ot::SourceView text(storage.data() + shift, size - 1);

  ot::VulkanKernelHeader header = ot::scanVulkanKernelHeader(text);
  volatile uint32_t sink = touch(ot::spirvModuleBytes(text, header.spirvWords));
  sink = sink + touch(ot::spirvModuleBytes(text, ot::lastSpirvWordCount(text)));
  sink = sink + ot::headerHasWord(text, " wg=256") + ot::headerHasSpan32(text) +
         ot::headerHasBytes8(text);
  for (uint32_t capability : {ot::kSpirvCapabilityFloat64, ot::kSpirvCapabilityInt64, 1u}) {
    sink = sink + ot::spirvHasCapability(text, capability);
  }
  ot::VulkanKernelFeatures device{(control & 4) != 0, (control & 8) != 0, (control & 16) != 0};
  const int64_t ranges[][2] = {{0, 1073741823}, {INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MIN},
                               {-1, 0}, {static_cast<int64_t>(header.spirvWords), 0}};
  for (const auto& range : ranges) {
    auto reason = ot::vulkanCannotRunOn(device, text, range[0], range[1]);
    sink = sink + (reason ? static_cast<uint32_t>(reason->size()) : 0);
  }
  (void)sink;
  return 0;
}
