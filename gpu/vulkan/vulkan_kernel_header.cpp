#include "gpu/vulkan/vulkan_kernel_header.h"

#include <cstring>

#include "gpu/vulkan/vulkan_device.h"
#include "par/decimal.h"

namespace ot {

namespace {

constexpr uint32_t kOpCapability = 17;
// Words of the module header before the first instruction.
constexpr uint64_t kSpirvHeaderWords = 5;

// The byte at `i` of the text, or NUL past its end.
char byteAt(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

uint32_t wordAt(std::span<const char> bytes, uint64_t index) {
  uint32_t word;
  std::memcpy(&word, bytes.data() + index * 4, sizeof word);
  return word;
}

}  // namespace

uint64_t lastSpirvWordCount(std::string_view scope) {
  uint64_t count = 0;
  for (size_t i = 0; i + 5 < scope.size(); ++i) {
    if (scope[i] != 's' || scope[i + 1] != 'p' || scope[i + 5] != '=') continue;
    size_t digits = i + 6;
    count = parseDecimal(scope, digits);
  }
  return count;
}

VulkanKernelHeader scanVulkanKernelHeader(SourceView section) {
  std::string_view line = headerLine(section);
  VulkanKernelHeader header;
  header.wg256 = headerHasWord(section, " wg=256");
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    char letter = byteAt(line, i + 1);
    if ((letter == 'b' && byteAt(line, i + 4) == '=') ||
        (letter == 'g' && byteAt(line, i + 5) == '=') ||
        (letter == 'r' && byteAt(line, i + 4) == '=')) {
      ++header.bindingCount;
    }
    if (line.substr(i).starts_with(" devlast")) header.devlast = true;
  }
  header.spirvWords = lastSpirvWordCount(line);
  return header;
}

std::span<const char> spirvModuleBytes(SourceView section, uint64_t count) {
  size_t nul = section.find('\0');
  if (nul == SourceView::npos || count == 0) return {};
  size_t first = (nul + 4) & ~size_t{3};
  if (first > section.size() || count > (section.size() - first) / 4) return {};
  return {section.data() + first, static_cast<size_t>(count) * 4};
}

bool headerHasWord(SourceView section, std::string_view word) {
  std::string_view line = headerLine(section);
  for (size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    char after = byteAt(section, at + word.size());
    if (after == ' ' || after == '\n' || after == '\0') return true;
  }
  return false;
}

bool headerHasSpan32(SourceView section) {
  return headerLine(section).find(" span=32") != std::string_view::npos;
}

bool headerHasBytes8(SourceView section) {
  return headerLine(section).find(" bytes8") != std::string_view::npos;
}

bool spirvHasCapability(SourceView section, uint32_t capability) {
  uint64_t words = scanVulkanKernelHeader(section).spirvWords;
  std::span<const char> module = spirvModuleBytes(section, words);
  if (module.empty()) return false;
  for (uint64_t index = kSpirvHeaderWords; index + 1 < words;) {
    uint32_t instruction = wordAt(module, index);
    if ((instruction & 0xFFFF) != kOpCapability) return false;
    if (wordAt(module, index + 1) == capability) return true;
    uint32_t length = instruction >> 16;
    if (length == 0) return false;
    index += length;
  }
  return false;
}

bool spirvHasForeignCapability(const VulkanKernelFeatures& device, SourceView section) {
  uint64_t words = scanVulkanKernelHeader(section).spirvWords;
  std::span<const char> module = spirvModuleBytes(section, words);
  if (module.empty()) return false;
  for (uint64_t index = kSpirvHeaderWords; index < words;) {
    uint32_t instruction = wordAt(module, index);
    uint32_t length = instruction >> 16;
    if (length == 0 || length > words - index) return true;
    if ((instruction & 0xFFFF) == kOpCapability) {
      if (length < 2) return true;
      uint32_t capability = wordAt(module, index + 1);
      bool allowed = capability == kSpirvCapabilityShader ||
                     (capability >= kSpirvCapabilityGroupNonUniform &&
                      capability <= kSpirvCapabilityGroupNonUniformQuad) ||
                     (capability == kSpirvCapabilityInt64 && device.hasInt64) ||
                     (capability == kSpirvCapabilityFloat64 && device.hasFloat64) ||
                     (capability == kSpirvCapabilityStorageBuffer8Bit && device.has8BitStorage);
      if (!allowed) return true;
    }
    index += length;
  }
  return false;
}

std::optional<std::string_view> vulkanCannotRunOn(const VulkanKernelFeatures& device,
                                                  SourceView section, int64_t lo, int64_t hi) {
  const bool span32 = headerHasSpan32(section);
  if (span32) {
    int64_t items, reach;
    bool overflows = __builtin_sub_overflow(hi, lo, &items) ||
                     __builtin_add_overflow(hi, items, &reach);
    if (overflows || lo < INT32_MIN || reach > INT32_MAX) return kCannotRunSpan32;
  }
  if (!span32 && !device.hasInt64) return kCannotRunInt64;
  if (!device.hasFloat64 && spirvHasCapability(section, kSpirvCapabilityFloat64)) {
    return kCannotRunFloat64;
  }
  if (!device.hasInt64 && spirvHasCapability(section, kSpirvCapabilityInt64)) {
    return kCannotRunInt64;
  }
  if (headerHasBytes8(section) && !device.has8BitStorage) return kCannotRunBytes8;
  if (spirvHasForeignCapability(device, section)) return kCannotRunCapability;
  return std::nullopt;
}

std::optional<std::string_view> vulkanCannotRun(SourceView section, int64_t lo, int64_t hi) {
  const VulkanState& s = vulkanState();
  return vulkanCannotRunOn({s.hasInt64, s.hasFloat64, s.has8BitStorage}, section, lo, hi);
}

}  // namespace ot
