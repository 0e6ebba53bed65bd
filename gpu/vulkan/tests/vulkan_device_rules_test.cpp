// The rules by which the Vulkan device is chosen and set up, as pure
// functions: device choice, features, import alignment, display name,
// loss-injection count, memory types and the extension scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_device_choice.h"

namespace ot {
namespace {

constexpr VkPhysicalDeviceType kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr VkPhysicalDeviceType kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr VkPhysicalDeviceType kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr VkPhysicalDeviceType kVirtual = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;

struct ChoiceCase {
  const char* name;
  const char* choice;
  std::vector<VkPhysicalDeviceType> types;
  uint32_t expected;
  friend void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }
};

class DeviceChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DeviceChoiceTest, PicksTheDevice) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(pickVulkanDevice(c.choice, c.types), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceChoiceTest,
    ::testing::Values(
        ChoiceCase{"index_not_below_count_is_ignored", "1", {kCpu}, 0},
        ChoiceCase{"leading_digits_pick", "1x", {kDiscrete, kCpu}, 1},
        ChoiceCase{"leading_non_digit_is_ignored", "x1", {kCpu, kDiscrete}, 1},
        ChoiceCase{"seven_digits_read_to_the_sixth", "1234567", {kCpu, kCpu}, 0},
        ChoiceCase{"index_zero_overrides_type", "0", {kCpu, kDiscrete}, 0},
        ChoiceCase{"zeros_read_as_small_value", "0000001", {kCpu, kCpu}, 1},
        ChoiceCase{"empty_choice_takes_discrete", "", {kIntegrated, kDiscrete}, 1},
        ChoiceCase{"integrated_second_beats_cpu", "", {kCpu, kIntegrated}, 1},
        ChoiceCase{"only_cpu_types_take_zero", "", {kCpu, kVirtual, kCpu}, 0},
        ChoiceCase{"first_discrete_of_two", "", {kIntegrated, kDiscrete, kDiscrete}, 1},
        ChoiceCase{"sixteen_considered", "15",
                   std::vector<VkPhysicalDeviceType>(16, kCpu), 15},
        ChoiceCase{"negative_sign_is_not_a_digit", "-1", {kCpu, kIntegrated}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceFeatures, OnlyInt64Float64AndRobustAccessAreEnabledAsSupported) {
  VkPhysicalDeviceFeatures all;
  for (VkBool32& feature : std::span(reinterpret_cast<VkBool32*>(&all), sizeof all / sizeof(VkBool32)))
    feature = VK_TRUE;
  VkPhysicalDeviceFeatures enabled = vulkanFeaturesToEnable(all);
  VkPhysicalDeviceFeatures expected{};
  expected.shaderInt64 = expected.shaderFloat64 = expected.robustBufferAccess = VK_TRUE;
  EXPECT_EQ(std::memcmp(&enabled, &expected, sizeof enabled), 0);

  VkPhysicalDeviceFeatures none{};
  VkPhysicalDeviceFeatures off = vulkanFeaturesToEnable(none);
  EXPECT_EQ(std::memcmp(&off, &none, sizeof off), 0);

  VkPhysicalDeviceFeatures onlyFloat{};
  onlyFloat.shaderFloat64 = VK_TRUE;
  onlyFloat.shaderInt16 = VK_TRUE;
  VkPhysicalDeviceFeatures some = vulkanFeaturesToEnable(onlyFloat);
  EXPECT_TRUE(some.shaderFloat64);
  EXPECT_FALSE(some.shaderInt64);
  EXPECT_FALSE(some.shaderInt16);
  EXPECT_FALSE(some.robustBufferAccess);
}

TEST(ImportAlignment, PowersOfTwoAboveZeroCountElse16384) {
  EXPECT_EQ(vulkanImportAlignment(0), 16384u);
  EXPECT_EQ(vulkanImportAlignment(3000), 16384u);
  EXPECT_EQ(vulkanImportAlignment(4097), 16384u);
  EXPECT_EQ(vulkanImportAlignment(4096), 4096u);
  EXPECT_EQ(vulkanImportAlignment(1), 1u);
  EXPECT_EQ(vulkanImportAlignment(65536), 65536u);
  EXPECT_EQ(vulkanImportAlignment(uint64_t{1} << 63), uint64_t{1} << 63);
}

TEST(DisplayName, LowercaseHexIdsWithoutLeadingZeros) {
  char name[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE] = "llvmpipe (LLVM 15.0.6, 256 bits)";
  EXPECT_EQ(vulkanDisplayName(name, 0x10005, 0), "vulkan:llvmpipe (LLVM 15.0.6, 256 bits):10005:0");
  char card[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE] = "AMD Radeon";
  EXPECT_EQ(vulkanDisplayName(card, 0x1002, 0x73BF), "vulkan:AMD Radeon:1002:73bf");
  // A name that fills the field without a NUL stays inside it.
  char full[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE];
  std::memset(full, 'n', sizeof full);
  EXPECT_EQ(vulkanDisplayName(full, 0xFFFFFFFF, 1),
            "vulkan:" + std::string(VK_MAX_PHYSICAL_DEVICE_NAME_SIZE, 'n') + ":ffffffff:1");
}

TEST(LoseAt, LeadingDigitsOrNever) {
  EXPECT_EQ(vulkanLoseAtFrom(""), 0);
  EXPECT_EQ(vulkanLoseAtFrom("0"), 0);
  EXPECT_EQ(vulkanLoseAtFrom("abc"), 0);
  EXPECT_EQ(vulkanLoseAtFrom("x3"), 0);
  EXPECT_EQ(vulkanLoseAtFrom("1"), 1);
  EXPECT_EQ(vulkanLoseAtFrom("12abc"), 12);
  EXPECT_EQ(vulkanLoseAtFrom(" 5"), 0);
  EXPECT_EQ(vulkanLoseAtFrom("99999999999999999999999"), INT64_MAX);
}

TEST(MemoryTypes, FirstAllowedTypeWithEveryWantedFlag) {
  VkPhysicalDeviceMemoryProperties p{};
  p.memoryTypeCount = 4;
  p.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  p.memoryTypes[1].propertyFlags =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  p.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                   VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  p.memoryTypes[3].propertyFlags = 0xF;
  EXPECT_EQ(findMemoryTypeIn(p, 0xF, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0);
  EXPECT_EQ(findMemoryTypeIn(p, 0xE, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 3);
  EXPECT_EQ(findMemoryTypeIn(p, 0xF, 14), 2);
  EXPECT_EQ(findMemoryTypeIn(p, 0xF, 6), 1);
  EXPECT_EQ(findMemoryTypeIn(p, 0x3, 14), -1);
  EXPECT_EQ(findMemoryTypeIn(p, 0x0, 0), -1);
  // Bits above the type count name no type.
  EXPECT_EQ(findMemoryTypeIn(p, 0x30, 0), -1);
}

// --- The extension scan, over stand-in enumerate functions.

std::vector<std::string> listed;
VkResult secondAnswer = VK_SUCCESS;

VKAPI_ATTR VkResult VKAPI_CALL enumerate(VkPhysicalDevice, const char*, uint32_t* count,
                                         VkExtensionProperties* properties) {
  if (properties == nullptr) {
    *count = static_cast<uint32_t>(listed.size());
    return VK_SUCCESS;
  }
  for (uint32_t i = 0; i < *count && i < listed.size(); ++i) {
    std::memset(properties[i].extensionName, 0, VK_MAX_EXTENSION_NAME_SIZE);
    std::memcpy(properties[i].extensionName, listed[i].data(),
                std::min<size_t>(listed[i].size(), VK_MAX_EXTENSION_NAME_SIZE));
  }
  return secondAnswer;
}

struct ExtensionCase {
  const char* name;
  std::vector<std::string> listed;
  VkResult secondAnswer;
  const char* wanted;
  bool expected;
  friend void PrintTo(const ExtensionCase& c, std::ostream* out) { *out << c.name; }
};

class ExtensionScanTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionScanTest, FindsOnlyTheExactName) {
  listed = GetParam().listed;
  secondAnswer = GetParam().secondAnswer;
  EXPECT_EQ(hasDeviceExtension(enumerate, VK_NULL_HANDLE, GetParam().wanted), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionScanTest,
    ::testing::Values(
        ExtensionCase{"listed", {"VK_A", "VK_EXT_memory_budget"}, VK_SUCCESS, "VK_EXT_memory_budget", true},
        ExtensionCase{"incomplete_means_absent", {"VK_EXT_memory_budget"}, VK_INCOMPLETE,
                      "VK_EXT_memory_budget", false},
        ExtensionCase{"failed_means_absent", {"VK_EXT_memory_budget"},
                      VK_ERROR_OUT_OF_HOST_MEMORY, "VK_EXT_memory_budget", false},
        ExtensionCase{"empty_list", {}, VK_SUCCESS, "VK_EXT_memory_budget", false},
        ExtensionCase{"longer_name_is_not_it", {"VK_EXT_memory_budget2"}, VK_SUCCESS,
                      "VK_EXT_memory_budget", false},
        ExtensionCase{"prefix_is_not_it", {"VK_EXT_memory"}, VK_SUCCESS, "VK_EXT_memory_budget", false},
        ExtensionCase{"name_filling_the_record", {std::string(VK_MAX_EXTENSION_NAME_SIZE, 'e')},
                      VK_SUCCESS, "e", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtensionScan, NoEnumerateFunctionMeansAbsent) {
  EXPECT_FALSE(hasDeviceExtension(nullptr, VK_NULL_HANDLE, "VK_EXT_memory_budget"));
}

}  // namespace
}  // namespace ot
