// What the Vulkan worker reads in a SPIR-V version's text: the header
// tokens it needs beyond the layout's (bindings, workgroup size, fold pass,
// 32-bit span, byte writes), the module's words, its declared capabilities,
// and whether the device can run the version at all.
// Texts come from the network: every scan stays inside the view and the
// header line, and no count is trusted beyond the bytes that are there.
// Pure functions of their arguments (vulkanCannotRun also reads the opened
// device's features): any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "par/kernel_source.h"

namespace ot {

// SPIR-V capability numbers the can-run checks look for.
inline constexpr uint32_t kSpirvCapabilityShader = 1;
inline constexpr uint32_t kSpirvCapabilityFloat64 = 10;
inline constexpr uint32_t kSpirvCapabilityInt64 = 11;
inline constexpr uint32_t kSpirvCapabilityGroupNonUniform = 61;
inline constexpr uint32_t kSpirvCapabilityGroupNonUniformQuad = 68;
inline constexpr uint32_t kSpirvCapabilityStorageBuffer8Bit = 4448;

// Bindings one version may have at most (the argument record, then 48
// binding tokens); the device may allow fewer.
inline constexpr int64_t kMaxVulkanKernelBindings = 49;

// The reasons vulkanCannotRun gives, in the order it checks them.
inline constexpr std::string_view kCannotRunSpan32 =
    "its range is too large for its 32-bit GPU version";
inline constexpr std::string_view kCannotRunInt64 =
    "its GPU version needs 64-bit integers, which this Vulkan device does not have";
inline constexpr std::string_view kCannotRunFloat64 =
    "its GPU version needs doubles, which this Vulkan device does not have";
inline constexpr std::string_view kCannotRunBytes8 =
    "its GPU version writes bytes, which this Vulkan device cannot (no 8-bit storage)";
inline constexpr std::string_view kCannotRunCapability =
    "its GPU version declares a SPIR-V capability this Vulkan device was not set up for";

// What the kernel cache reads from a version's header line.
struct VulkanKernelHeader {
  int64_t bindingCount = 1;  // 1 + the binding tokens (" b??=", " g???=", " r??=")
  bool devlast = false;      // " devlast": a "par_fold" entry runs after the dispatches
  bool wg256 = false;        // " wg=256" as a word: workgroups of 256, else 64
  uint64_t spirvWords = 0;   // the last " sp???=" token's count (0: none)
};

VulkanKernelHeader scanVulkanKernelHeader(SourceView section);

// The word count of the last "s", "p", ?, ?, ?, "=" pattern of `scope`
// (its digits read from the byte after the "="); 0 when there is none.
uint64_t lastSpirvWordCount(std::string_view scope);

// The module's words: `count` words from the first multiple of 4 after the
// section's first NUL, as bytes (the view need not be word-aligned). Empty
// when the section has no NUL, the count is 0, or the words would reach
// past the view.
std::span<const char> spirvModuleBytes(SourceView section, uint64_t count);

// The word occurs in the header line followed by a blank, a line feed, the
// NUL or the end of the text. The word includes its leading blank.
bool headerHasWord(SourceView section, std::string_view word);
// " span=32", respectively " bytes8", occurs in the header line.
bool headerHasSpan32(SourceView section);
bool headerHasBytes8(SourceView section);

// The module declares the capability among its leading OpCapability
// instructions. The words are those the kernel build hands to the driver
// (the header line's count, scanVulkanKernelHeader); a module that would
// reach past the text declares nothing.
bool spirvHasCapability(SourceView section, uint32_t capability);

// The device features the can-run checks ask about.
struct VulkanKernelFeatures {
  bool hasInt64 = false;
  bool hasFloat64 = false;
  bool has8BitStorage = false;
};

// True when an OpCapability anywhere in the module names a capability the
// device was not set up for (only Shader, the subgroup operations, and
// Int64, Float64 and 8-bit storage buffers where the device has them), or
// when the module's instructions do not fit its words. A kernel can come
// from the network, and the device must not be asked to run what it never
// enabled (raw device addresses, for one). The words are the build's, as
// for spirvHasCapability; a module that would reach past the text declares
// nothing.
bool spirvHasForeignCapability(const VulkanKernelFeatures& device, SourceView section);

// The first reason the device cannot run the version over [lo, hi), or
// none. A range whose arithmetic overflows is too large for a 32-bit span.
std::optional<std::string_view> vulkanCannotRunOn(const VulkanKernelFeatures& device,
                                                  SourceView section, int64_t lo, int64_t hi);
// The same with the opened device's features (vulkanInit answered true).
std::optional<std::string_view> vulkanCannotRun(SourceView section, int64_t lo, int64_t hi);

}  // namespace ot
