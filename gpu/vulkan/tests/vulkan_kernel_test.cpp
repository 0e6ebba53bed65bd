// The kernel layer on the machine's driver: the pipeline cache (built once,
// found by the text's bytes, bounded, its held entries kept, failures
// recorded once per text in a bounded table, the binding limits),
// dispatch recording checked call by call through recorders, and real
// dispatches: an example block in place over imported arrays, a chunked
// dispatch with a device fold, and an import's bounds as kernels see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/vulkan/testing/vulkan_test_device.h"
#include "gpu/vulkan/tests/vulkan_child_checks.h"
#include "gpu/vulkan/tests/vulkan_entry_swap.h"
#include "gpu/vulkan/tests/vulkan_test_kernels.h"
#include "gpu/vulkan/vulkan_buffers.h"
#include "gpu/vulkan/vulkan_dispatch.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "gpu/vulkan/vulkan_kernel_header.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/host_array/host_array.h"
#include "runtime/testing/capture_stdout.h"

namespace ot::vulkan_kernel_test {
namespace {

using testing::CaptureStdout;

int calls = 0;  // of the counting stand-ins

VKAPI_ATTR VkResult VKAPI_CALL countingShaderModule(VkDevice device,
                                                    const VkShaderModuleCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator,
                                                    VkShaderModule* module) {
  ++calls;
  return OT_REAL_VULKAN_ENTRY(vkCreateShaderModule)(device, info, allocator, module);
}

VKAPI_ATTR VkResult VKAPI_CALL countingSetLayout(VkDevice device,
                                                 const VkDescriptorSetLayoutCreateInfo* info,
                                                 const VkAllocationCallbacks* allocator,
                                                 VkDescriptorSetLayout* layout) {
  ++calls;
  return OT_REAL_VULKAN_ENTRY(vkCreateDescriptorSetLayout)(device, info, allocator, layout);
}

VKAPI_ATTR VkResult VKAPI_CALL failingPipelines(VkDevice, VkPipelineCache, uint32_t,
                                                const VkComputePipelineCreateInfo*,
                                                const VkAllocationCallbacks*, VkPipeline*) {
  ++calls;
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// The saxpy example's SPIR-V section (its PTX section comes first).
SourceView saxpyText() {
  examples::SaxpyBlock block(1, nullptr, nullptr, 0);
  return *findSourceSection(block.sourceText(), "spirv", false, false);
}

class VulkanKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { OT_REQUIRE_VULKAN_DEVICE(); }
};

TEST_F(VulkanKernelTest, BuildsOnceAndFindsTheTextAgainByItsBytes) {
  SourceView text = saxpyText();
  OT_SWAP_VULKAN_ENTRY(modules, vkCreateShaderModule, countingShaderModule);
  calls = 0;
  int32_t first = buildVulkanKernel(text);
  ASSERT_GE(first, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buildVulkanKernel(text), first);
  EXPECT_EQ(calls, 1);
  const VulkanKernel* kernel = vulkanKernelAt(first);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->bindingCount, 3);
  EXPECT_EQ(kernel->workgroupSize, 64);
  EXPECT_EQ(kernel->foldPipeline, VK_NULL_HANDLE);
  // The same bytes at another address, and a text that differs only after
  // the module's words (a section that never runs here), are the same
  // kernel.
  const std::string bytes(text.substr(0, sourceTextLength(text)));
  EXPECT_EQ(buildVulkanKernel(examples::keepSourceText(bytes)), first);
  EXPECT_EQ(buildVulkanKernel(examples::keepSourceText(bytes + std::string("// par cpu unused\0\0\0\0", 21))),
            first);
  EXPECT_EQ(calls, 1);
  // One header byte more is another kernel.
  const int32_t other = buildVulkanKernel(
      testing::spirvText(spirvWords(text), std::string(headerLine(text).substr(6)) + " x"));
  EXPECT_GE(other, 0);
  EXPECT_NE(other, first);
  EXPECT_EQ(calls, 2);
}

TEST_F(VulkanKernelTest, WorkgroupSizeAndFoldPipelineFollowTheHeader) {
  int32_t folded = buildVulkanKernel(testing::spirvText(
      testing::groupCountWords(), " size=24 buf=0:0:4 buf=8:1:4 buf=16:2:4 wg=256 devred goff devlast"));
  ASSERT_GE(folded, 0);
  EXPECT_EQ(kernelWorkgroupSize(folded), 256);
  EXPECT_NE(vulkanKernelAt(folded)->foldPipeline, VK_NULL_HANDLE);
  EXPECT_EQ(vulkanKernelAt(folded)->bindingCount, 4);
  int32_t near = buildVulkanKernel(
      testing::spirvText(testing::double32Words(), " buf=0:0:4 buf=8:1:4 wg=2560"));
  ASSERT_GE(near, 0);
  EXPECT_EQ(kernelWorkgroupSize(near), 64);
  EXPECT_EQ(kernelWorkgroupSize(-1), 64);
  EXPECT_EQ(kernelWorkgroupSize(kVulkanKernelCacheSize), 64);
  EXPECT_EQ(vulkanKernelAt(-1), nullptr);
}

std::string bindingTokens(int64_t count) {
  std::string tokens;
  for (int64_t i = 0; i < count; ++i) tokens += " b00=";
  return tokens;
}

TEST_F(VulkanKernelTest, RefusesSilentlyWhatItCannotBuildAndNeverTriesAgain) {
  // The device's storage-buffer limit per kernel, and 49 at most: a kernel
  // above it corrupts or crashes some drivers, so it is never built.
  int64_t limit = std::min<int64_t>(vulkanState().maxStorageBindings, kMaxVulkanKernelBindings);
  SourceView atLimit = testing::spirvText(testing::double32Words(), bindingTokens(limit - 1));
  int32_t built = buildVulkanKernel(atLimit);
  ASSERT_GE(built, 0);
  EXPECT_EQ(vulkanKernelAt(built)->bindingCount, limit);

  auto rawText = [](const std::string& header, std::span<const uint32_t> words) {
    std::string bytes = header;
    bytes.push_back('\0');
    bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0');
    bytes.append(reinterpret_cast<const char*>(words.data()), words.size_bytes());
    return examples::keepSourceText(bytes);
  };
  std::span<const uint32_t> words = testing::double32Words();
  std::vector<SourceView> refused = {
      testing::spirvText(words, bindingTokens(limit)),
      testing::spirvText(words, bindingTokens(kMaxVulkanKernelBindings)),
      rawText("// par spirv=0", words),
      rawText("// par size=24", words),
      rawText("// par spirv=" + std::to_string(words.size() + 1), words),
      rawText("// par spirv=4611686018427387905", words),  // x 4 wraps to 4
  };
  CaptureStdout output;
  OT_SWAP_VULKAN_ENTRY(layouts, vkCreateDescriptorSetLayout, countingSetLayout);
  calls = 0;
  for (SourceView text : refused) {
    EXPECT_EQ(buildVulkanKernel(text), -1);
    EXPECT_EQ(buildVulkanKernel(text), -1);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(output.finish(), "");
}

// A refused build is remembered by its bytes, in a table of its own that
// keeps the latest kVulkanFailedKernelsSize texts: within it each text is
// tried and reported once, wherever it lies; past it the oldest is tried
// again.
TEST_F(VulkanKernelTest, FailedBuildIsReportedOncePerText) {
  OT_SWAP_VULKAN_ENTRY(pipelines, vkCreateComputePipelines, failingPipelines);
  auto failing = [](const std::string& tag) {
    return testing::spirvText(testing::double32Words(), " buf=0:0:4 buf=8:1:4 " + tag);
  };
  SourceView one = failing("one");
  CaptureStdout output;
  calls = 0;
  const int32_t kernels = vulkanKernelCount();
  EXPECT_EQ(buildVulkanKernel(one), -1);
  EXPECT_EQ(buildVulkanKernel(one), -1);
  EXPECT_EQ(buildVulkanKernel(examples::keepSourceText(std::string(one.substr(0, sourceTextLength(one))))), -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(vulkanKernelCount(), kernels) << "a failed build takes no entry";
  for (int i = 0; i < kVulkanFailedKernelsSize - 1; ++i) {
    EXPECT_EQ(buildVulkanKernel(failing(std::to_string(i))), -1);
  }
  EXPECT_EQ(vulkanFailedKernelCount(), kVulkanFailedKernelsSize);
  EXPECT_EQ(buildVulkanKernel(one), -1);
  EXPECT_EQ(calls, kVulkanFailedKernelsSize) << "all remembered";
  EXPECT_EQ(buildVulkanKernel(failing("past the table")), -1);
  EXPECT_EQ(buildVulkanKernel(failing("0")), -1) << "the least recently refused went";
  EXPECT_EQ(calls, kVulkanFailedKernelsSize + 2);
  EXPECT_EQ(vulkanFailedKernelCount(), kVulkanFailedKernelsSize);
  const std::string line =
      "error: par: the GPU kernel did not build, running on the CPU: Vulkan error -2\n";
  std::string lines;
  for (int i = 0; i < kVulkanFailedKernelsSize + 2; ++i) lines += line;
  EXPECT_EQ(output.finish(), lines);
}

int livePipelines = 0;  // made minus destroyed, while the stand-ins count

VKAPI_ATTR VkResult VKAPI_CALL countingPipelines(VkDevice device, VkPipelineCache cache,
                                                 uint32_t count,
                                                 const VkComputePipelineCreateInfo* infos,
                                                 const VkAllocationCallbacks* allocator,
                                                 VkPipeline* pipelines) {
  VkResult result =
      OT_REAL_VULKAN_ENTRY(vkCreateComputePipelines)(device, cache, count, infos, allocator, pipelines);
  if (result == VK_SUCCESS) livePipelines += static_cast<int>(count);
  return result;
}

VKAPI_ATTR void VKAPI_CALL countingPipelineDestroy(VkDevice device, VkPipeline pipeline,
                                                   const VkAllocationCallbacks* allocator) {
  if (pipeline != VK_NULL_HANDLE) --livePipelines;
  OT_REAL_VULKAN_ENTRY(vkDestroyPipeline)(device, pipeline, allocator);
}

// y = 2 x over a few items through the kernel at the index: true when every
// item came out right.
bool doublesRight(int32_t kernel, float base);

// A thousand distinct texts through the cache, a held kernel among them:
// the table and the device's pipelines stay within the cache's size, every
// text builds and runs right, and the held kernel is never let go.
TEST_F(VulkanKernelTest, AChurnOfTextsStaysWithinTheTableAndKeepsTheHeldKernel) {
  constexpr int kTexts = 1000;
  OT_SWAP_VULKAN_ENTRY(made, vkCreateComputePipelines, countingPipelines);
  OT_SWAP_VULKAN_ENTRY(destroyed, vkDestroyPipeline, countingPipelineDestroy);
  livePipelines = 0;
  const VulkanKernelHold held(
      testing::spirvText(testing::double32Words(), " buf=0:0:4 buf=8:1:4 held"));
  ASSERT_GE(held.index(), 0);
  const VulkanKernel heldEntry = *vulkanKernelAt(held.index());
  int wrong = 0;
  int peak = 0;
  for (int i = 0; i < kTexts; ++i) {
    const int32_t kernel = buildVulkanKernel(
        testing::spirvText(testing::double32Words(), " buf=0:0:4 buf=8:1:4 n" + std::to_string(i)));
    ASSERT_GE(kernel, 0) << i;
    ASSERT_NE(kernel, held.index());
    wrong += doublesRight(kernel, static_cast<float>(i)) ? 0 : 1;
    peak = std::max(peak, livePipelines);
    ASSERT_LE(vulkanKernelCount(), kVulkanKernelCacheSize);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(peak, kVulkanKernelCacheSize);
  EXPECT_EQ(vulkanKernelCount(), kVulkanKernelCacheSize);
  const VulkanKernel* still = vulkanKernelAt(held.index());
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->id, heldEntry.id);
  EXPECT_EQ(still->mainPipeline, heldEntry.mainPipeline);
  EXPECT_TRUE(doublesRight(held.index(), 0.5f));
}

// --- Dispatch recording, call by call.

std::vector<std::string> recorded;
const VulkanKernel* recordingKernel = nullptr;

VKAPI_ATTR void VKAPI_CALL recordBindPipeline(VkCommandBuffer, VkPipelineBindPoint point,
                                              VkPipeline pipeline) {
  bool fold = recordingKernel != nullptr && pipeline == recordingKernel->foldPipeline;
  bool main = recordingKernel != nullptr && pipeline == recordingKernel->mainPipeline;
  recorded.push_back(std::string(point == VK_PIPELINE_BIND_POINT_COMPUTE ? "" : "graphics ") +
                     (fold ? "bind fold" : main ? "bind main" : "bind other"));
}

VKAPI_ATTR void VKAPI_CALL recordBindSets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                          uint32_t first, uint32_t count, const VkDescriptorSet*,
                                          uint32_t, const uint32_t*) {
  recorded.push_back("sets " + std::to_string(first) + " " + std::to_string(count));
}

VKAPI_ATTR void VKAPI_CALL recordPush(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags stages,
                                      uint32_t offset, uint32_t size, const void* values) {
  PushConstants pc;
  std::memcpy(&pc, values, sizeof pc);
  recorded.push_back("push " + std::to_string(pc.lo) + " " + std::to_string(pc.hi) + " " +
                     std::to_string(pc.step) + " " + std::to_string(pc.base) +
                     (stages == VK_SHADER_STAGE_COMPUTE_BIT && offset == 0 && size == 32
                          ? ""
                          : " (wrong range)"));
}

VKAPI_ATTR void VKAPI_CALL recordDispatchCall(VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z) {
  recorded.push_back("dispatch " + std::to_string(x) + (y == 1 && z == 1 ? "" : " (not 1 x 1)"));
}

VKAPI_ATTR void VKAPI_CALL recordBarrier(VkCommandBuffer, VkPipelineStageFlags from,
                                         VkPipelineStageFlags to, VkDependencyFlags flags,
                                         uint32_t count, const VkMemoryBarrier* barriers, uint32_t,
                                         const VkBufferMemoryBarrier*, uint32_t,
                                         const VkImageMemoryBarrier*) {
  bool shaderToShader = from == VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT &&
                        to == VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT && flags == 0 && count == 1 &&
                        barriers[0].srcAccessMask == VK_ACCESS_SHADER_WRITE_BIT &&
                        barriers[0].dstAccessMask ==
                            (VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  recorded.push_back(shaderToShader ? "barrier" : "barrier (wrong)");
}

enum class Kernel { kPlain64, kFolded256, kNone };

struct DispatchCase {
  const char* name;
  Kernel kernel;
  bool devred, goff, devlast, loop;
  bool capThreads;    // threadCap = wg x 65535, as the worker sets it
  int64_t lo, hi;
  int64_t recordHi;   // the range recorded may differ from the geometry's
  std::vector<std::string> expected;  // empty: refused, nothing recorded
  friend void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }
};

class RecordDispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(RecordDispatchTest, RecordsTheTilesDispatches) {
  OT_REQUIRE_VULKAN_DEVICE();
  const DispatchCase& c = GetParam();
  int32_t kernel = -1;
  if (c.kernel == Kernel::kPlain64) {
    kernel = buildVulkanKernel(testing::spirvText(testing::double32Words(), " buf=0:0:4 buf=8:1:4"));
  } else if (c.kernel == Kernel::kFolded256) {
    kernel = buildVulkanKernel(testing::spirvText(
        testing::groupCountWords(), " buf=0:0:4 buf=8:1:4 buf=16:2:4 wg=256 devred goff devlast"));
  }
  recordingKernel = vulkanKernelAt(kernel);
  ASSERT_TRUE(c.kernel == Kernel::kNone || recordingKernel != nullptr);
  ParLayout layout;
  layout.devred = c.devred;
  layout.goff = c.goff;
  layout.devlast = c.devlast;
  layout.loop = c.loop;
  if (c.capThreads) {
    ASSERT_TRUE(testing::setTileGeometry(layout, kernel, c.lo, c.hi));
  } else {
    ASSERT_TRUE(setLaunchGeometry(layout, c.lo, c.hi));
  }
  OT_SWAP_VULKAN_ENTRY(bind, vkCmdBindPipeline, recordBindPipeline);
  OT_SWAP_VULKAN_ENTRY(sets, vkCmdBindDescriptorSets, recordBindSets);
  OT_SWAP_VULKAN_ENTRY(push, vkCmdPushConstants, recordPush);
  OT_SWAP_VULKAN_ENTRY(dispatch, vkCmdDispatch, recordDispatchCall);
  OT_SWAP_VULKAN_ENTRY(barrier, vkCmdPipelineBarrier, recordBarrier);
  recorded.clear();
  bool taken = recordDispatch(VK_NULL_HANDLE, kernel, VK_NULL_HANDLE, layout, c.lo, c.recordHi);
  EXPECT_EQ(taken, !c.expected.empty());
  EXPECT_EQ(recorded, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordDispatchTest,
    ::testing::Values(
        DispatchCase{"chunked_1000_items_at_wg_64", Kernel::kPlain64, true, true, false, false,
                     true, 5000, 6000, 6000,
                     {"bind main", "sets 0 1", "push 5000 5960 1 0", "dispatch 15",
                      "push 5960 6000 1 15", "dispatch 1"}},
        DispatchCase{"chunked_100m_items_at_wg_256", Kernel::kFolded256, true, true, false, true,
                     true, 0, 100000000, 100000000,
                     {"bind main", "sets 0 1", "push 0 16776960 1 0", "dispatch 65535",
                      "push 16776960 33553920 1 65535", "dispatch 65535",
                      "push 33553920 50330880 1 131070", "dispatch 65535",
                      "push 50330880 67107840 1 196605", "dispatch 65535",
                      "push 67107840 83884800 1 262140", "dispatch 65535",
                      "push 83884800 100000000 1 327675", "dispatch 62950"}},
        DispatchCase{"chunked_with_a_partial_group_and_fold", Kernel::kFolded256, true, true, true,
                     false, true, 7, 1007, 1007,
                     {"bind main", "sets 0 1", "push 7 775 1 0", "dispatch 3", "push 775 1007 1 3",
                      "dispatch 1", "barrier", "bind fold", "sets 0 1", "push 7 1007 1 4",
                      "dispatch 1"}},
        DispatchCase{"plain_devred_without_goff_bases_at_groups", Kernel::kPlain64, true, false,
                     false, false, true, 0, 1000, 1000,
                     {"bind main", "sets 0 1", "push 0 1000 1 4", "dispatch 4"}},
        DispatchCase{"devred_goff_with_two_items_a_thread_is_plain", Kernel::kPlain64, true, true,
                     false, false, true, 0, 5000000, 5000000,
                     {"bind main", "sets 0 1", "push 0 5000000 2 0", "dispatch 9766"}},
        DispatchCase{"plain_threads_in_groups_of_wg", Kernel::kPlain64, false, false, false,
                     false, true, 0, 5000000, 5000000,
                     {"bind main", "sets 0 1", "push 0 5000000 2 2500000", "dispatch 39063"}},
        DispatchCase{"empty_tile", Kernel::kPlain64, false, false, false, false, true, 10, 10, 10,
                     {}},
        DispatchCase{"geometry_of_another_range", Kernel::kPlain64, false, false, false, false,
                     true, 0, 1000, 999, {}},
        DispatchCase{"more_than_65535_groups", Kernel::kPlain64, false, false, false, false,
                     false, 0, 8 << 20, 8 << 20, {}},
        DispatchCase{"fold_without_a_fold_pipeline", Kernel::kPlain64, true, true, true, false,
                     true, 0, 1000, 1000, {}},
        DispatchCase{"no_kernel", Kernel::kNone, false, false, false, false, false, 0, 1000, 1000,
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Real dispatches.

// A mapped buffer holding `bytes`, zeroed.
struct MappedBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  explicit MappedBuffer(int64_t bytes) {
    if (createVulkanBuffer(bytes, false, buffer, memory, &mapped)) {
      std::memset(mapped, 0, static_cast<size_t>(bytes));
    }
  }
  ~MappedBuffer() { destroyVulkanBuffer(buffer, memory); }
  template <class T>
  T* as() { return static_cast<T*>(mapped); }
};

bool doublesRight(int32_t kernel, float base) {
  constexpr int64_t kItems = 64;
  MappedBuffer record(24), x(kItems * 4), y(kItems * 4);
  for (int64_t i = 0; i < kItems; ++i) x.as<float>()[i] = base + static_cast<float>(i);
  VkBuffer buffers[] = {record.buffer, x.buffer, y.buffer};
  testing::VulkanKernelRun run;
  ParLayout layout;
  if (!run.prepare(kernel, buffers) || !run.record(layout, 0, kItems) || !run.submit() ||
      !run.waitDone()) {
    return false;
  }
  for (int64_t i = 0; i < kItems; ++i) {
    if (y.as<float>()[i] != 2 * (base + static_cast<float>(i))) return false;
  }
  return true;
}

TEST_F(VulkanKernelTest, ExampleBlockRunsInPlaceOnImportedArrays) {
  // saxpy over 5,000,000 items: more threads than one dispatch holds at one
  // item each, so the geometry gives two items a thread, in one dispatch.
  constexpr int64_t kItems = 5000000;
  LargeArrayPtr x(allocLargeArray(kItems, sizeof(float), nullptr));
  LargeArrayPtr y(allocLargeArray(kItems, sizeof(float), nullptr));
  auto* xs = static_cast<float*>(x.get());
  auto* ys = static_cast<float*>(y.get());
  for (int64_t i = 0; i < kItems; ++i) {
    xs[i] = static_cast<float>(i % 1000);
    ys[i] = static_cast<float>(i % 7);
  }
  examples::SaxpyBlock block(2.5f, xs, ys, kItems);
  int32_t kernel = buildVulkanKernel(*findSourceSection(block.sourceText(), "spirv", false, false));
  ASSERT_GE(kernel, 0);
  VkBuffer xBuffer, yBuffer;
  VkDeviceMemory xMemory, yMemory;
  ASSERT_TRUE(importHostMemory(xs, kItems * 4, xBuffer, xMemory));
  ASSERT_TRUE(importHostMemory(ys, kItems * 4, yBuffer, yMemory));
  MappedBuffer record(static_cast<int64_t>(block.args.size()));
  std::memcpy(record.mapped, block.argsBase(), block.args.size());
  VkBuffer buffers[] = {record.buffer, xBuffer, yBuffer};
  testing::VulkanKernelRun run;
  ASSERT_TRUE(run.prepare(kernel, buffers));
  ParLayout layout;
  ASSERT_TRUE(run.record(layout, 0, kItems));
  EXPECT_EQ(layout.itemsPerThread, 2);
  ASSERT_TRUE(run.submit());
  ASSERT_TRUE(run.waitDone());
  int64_t wrong = 0;
  for (int64_t i = 0; i < kItems; ++i) {
    float expected = 2.5f * static_cast<float>(i % 1000) + static_cast<float>(i % 7);
    wrong += ys[i] != expected ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  destroyVulkanBuffer(xBuffer, xMemory);
  destroyVulkanBuffer(yBuffer, yMemory);
}

TEST_F(VulkanKernelTest, ChunkedDispatchRunsEveryItemOnceAndFoldsOnTheDevice) {
  // More whole workgroups than one dispatch allows, then a partial group,
  // starting at an offset: each item must run exactly once, in its group.
  constexpr int64_t kLo = 1000;
  constexpr int64_t kItems = 256 * 65535 + 256 + 44;
  constexpr int64_t kHi = kLo + kItems;
  constexpr int64_t kGroups = (kItems + 255) / 256;
  int32_t kernel = buildVulkanKernel(testing::spirvText(
      testing::groupCountWords(), " buf=0:0:4 buf=8:1:4 buf=16:2:4 wg=256 devred goff devlast"));
  ASSERT_GE(kernel, 0);
  MappedBuffer record(24), bits((kHi + 31) / 32 * 4), groups(kGroups * 4), total(4);
  VkBuffer buffers[] = {record.buffer, bits.buffer, groups.buffer, total.buffer};
  testing::VulkanKernelRun run;
  ASSERT_TRUE(run.prepare(kernel, buffers));
  ParLayout layout;
  layout.devred = layout.goff = layout.devlast = layout.loop = true;
  ASSERT_TRUE(run.record(layout, kLo, kHi));
  ASSERT_EQ(layout.groups, kGroups);
  ASSERT_TRUE(run.submit());
  ASSERT_TRUE(run.waitDone());

  const uint32_t* set = bits.as<uint32_t>();
  int64_t wrongBits = 0;
  for (int64_t i = 0; i < kHi; ++i) {
    bool on = (set[i / 32] >> (i % 32)) & 1;
    wrongBits += on != (i >= kLo) ? 1 : 0;
  }
  EXPECT_EQ(wrongBits, 0);
  const uint32_t* counts = groups.as<uint32_t>();
  int64_t wrongGroups = 0;
  for (int64_t g = 0; g < kGroups - 1; ++g) wrongGroups += counts[g] != 256 ? 1 : 0;
  EXPECT_EQ(wrongGroups, 0);
  EXPECT_EQ(counts[kGroups - 1], 44u);
  EXPECT_EQ(*total.as<uint32_t>(), static_cast<uint32_t>(kItems));
}

TEST_F(VulkanKernelTest, ImportGivesKernelsItsRoundedSizeAndNoMore) {
  // A 4096-byte buffer imported from the front of a 64 KiB array, and a
  // kernel that writes 64 KiB into it: the writes past the buffer must not
  // reach the rest of the array (the device runs with robust buffer access).
  constexpr int64_t kItems = 16384;
  int32_t kernel = buildVulkanKernel(testing::spirvText(testing::double32Words(), " buf=0:0:4 buf=8:1:4"));
  ASSERT_GE(kernel, 0);
  LargeArrayPtr array(allocLargeArray(kItems, sizeof(float), nullptr));
  VkBuffer yBuffer;
  VkDeviceMemory yMemory;
  ASSERT_TRUE(importHostMemory(array.get(), 4096, yBuffer, yMemory));
  MappedBuffer record(24), x(kItems * 4);
  for (int64_t i = 0; i < kItems; ++i) x.as<float>()[i] = 1.0f;
  VkBuffer buffers[] = {record.buffer, x.buffer, yBuffer};
  testing::VulkanKernelRun run;
  ASSERT_TRUE(run.prepare(kernel, buffers));
  ParLayout layout;
  ASSERT_TRUE(run.record(layout, 0, kItems));
  ASSERT_TRUE(run.submit());
  ASSERT_TRUE(run.waitDone());
  const float* ys = static_cast<const float*>(array.get());
  int64_t inside = 0, outside = 0;
  for (int64_t i = 0; i < kItems; ++i) (i < 1024 ? inside : outside) += ys[i] == 2.0f ? 1 : 0;
  EXPECT_EQ(inside, 1024);
  EXPECT_EQ(outside, 0);
  destroyVulkanBuffer(yBuffer, yMemory);
}

}  // namespace
}  // namespace ot::vulkan_kernel_test
