// The Vulkan layers' two costs that the worker's design rests on, in one
// run on the machine's Vulkan device (lavapipe unless VK_ICD_FILENAMES
// names another):
//   pipeline: building a SPIR-V version's pipelines on first sight, beside
//             finding them again by the text's bytes (every later block);
//   import:   sharing a large host array with the device in place
//             (importHostMemory), beside the copy path a refused import
//             takes: a new mapped buffer filled by memcpy (a block's first
//             sight) and a memcpy into the kept buffer (later blocks), with
//             a plain host memcpy of the same bytes as the reference;
//             1 MiB to 256 MiB.
// Medians of 7 runs after one warm-up; the load average and driver
// settings are printed first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gpu/vulkan/vulkan_buffers.h"
#include "gpu/vulkan/vulkan_device.h"
#include "gpu/vulkan/vulkan_kernel_cache.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/examples/sum.h"
#include "par/host_array/host_array.h"

namespace {

constexpr int kRuns = 7;

double nowMicros() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// Median microseconds of kRuns calls of `run` after one warm-up call; a
// call answering false ends the program.
double medianMicros(const std::function<bool()>& run) {
  std::vector<double> times;
  for (int i = 0; i <= kRuns; ++i) {
    double start = nowMicros();
    if (!run()) {
      std::fprintf(stderr, "vulkan_bench: a measured step failed\n");
      std::exit(1);
    }
    if (i > 0) times.push_back(nowMicros() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void pipelineCosts() {
  ot::examples::SaxpyBlock saxpy(1, nullptr, nullptr, 0);
  ot::examples::SumBlock sum(nullptr, 0);
  std::printf("\npipeline cache (µs, median of %d)\n", kRuns);
  std::printf("%-8s %14s %16s %10s\n", "kernel", "first build", "cached lookup", "ratio");
  for (auto [name, block] : {std::pair<const char*, const ot::ParChunk*>{"saxpy", &saxpy},
                             {"sum", &sum}}) {
    ot::SourceView original = *ot::findSourceSection(block->sourceText(), "spirv", false, false);
    // Each build is a text of its own, as a new kernel would be: one more
    // header token.
    int variant = 0;
    const std::string tokens(ot::headerLine(original).substr(std::string_view("// par").size()));
    double build = medianMicros([&] {
      return ot::buildVulkanKernel(ot::examples::SourceBuilder()
                                       .spirvSection("// par", tokens + " n" + std::to_string(variant++),
                                                     ot::spirvWords(original))
                                       .build()) >= 0;
    });
    if (ot::buildVulkanKernel(original) < 0) std::exit(1);
    constexpr int kLookups = 100000;
    double lookups = medianMicros([&] {
      bool found = true;
      for (int i = 0; i < kLookups; ++i) found &= ot::buildVulkanKernel(original) >= 0;
      return found;
    });
    double lookup = lookups / kLookups;
    std::printf("%-8s %14.1f %16.4f %9.0fx\n", name, build, lookup, build / lookup);
  }
}

void importCosts() {
  std::printf("\nin-place import vs copy (µs, median of %d)\n", kRuns);
  std::printf("%8s %12s %18s %18s %16s %12s\n", "MiB", "import", "new buffer+copy",
              "kept buffer copy", "host memcpy", "import gain");
  for (int64_t mib = 1; mib <= 256; mib *= 4) {
    const int64_t bytes = mib << 20;
    ot::LargeArrayPtr array(ot::allocLargeArray(bytes, 1, nullptr));
    ot::LargeArrayPtr other(ot::allocLargeArray(bytes, 1, nullptr));
    if (!array || !other) std::exit(1);
    std::memset(array.get(), 1, bytes);
    std::memset(other.get(), 2, bytes);
    VkBuffer buffer;
    VkDeviceMemory memory;
    double import = medianMicros([&] {
      bool made = ot::importHostMemory(array.get(), bytes, buffer, memory);
      ot::destroyVulkanBuffer(buffer, memory);
      return made;
    });
    double fresh = medianMicros([&] {
      void* mapped = nullptr;
      bool made = ot::createVulkanBuffer(bytes, false, buffer, memory, &mapped);
      if (made) std::memcpy(mapped, array.get(), bytes);
      ot::destroyVulkanBuffer(buffer, memory);
      return made;
    });
    void* kept = nullptr;
    if (!ot::createVulkanBuffer(bytes, false, buffer, memory, &kept)) std::exit(1);
    double warm = medianMicros([&] { return std::memcpy(kept, array.get(), bytes) != nullptr; });
    ot::destroyVulkanBuffer(buffer, memory);
    double host = medianMicros([&] { return std::memcpy(other.get(), array.get(), bytes) != nullptr; });
    std::printf("%8lld %12.1f %18.1f %18.1f %16.1f %11.0fx\n", static_cast<long long>(mib), import,
                fresh, warm, host, warm / import);
  }
}

}  // namespace

int main() {
  if (getenv("VK_ICD_FILENAMES") == nullptr) {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  }
  if (getenv("LP_NUM_THREADS") == nullptr) setenv("LP_NUM_THREADS", "2", 1);
  double opening = nowMicros();
  if (!ot::vulkanInit()) {
    std::fprintf(stderr, "vulkan_bench: no Vulkan device\n");
    return 1;
  }
  opening = nowMicros() - opening;
  const ot::VulkanState& s = ot::vulkanState();
  std::printf("device %s, import alignment %llu, opened in %.0f µs\n", s.deviceName.c_str(),
              static_cast<unsigned long long>(s.importAlignment), opening);
  std::printf("VK_ICD_FILENAMES=%s LP_NUM_THREADS=%s, load average %s\n", getenv("VK_ICD_FILENAMES"),
              getenv("LP_NUM_THREADS"), loadAverage().c_str());
  if (!s.hostImport) {
    std::fprintf(stderr, "vulkan_bench: the device does not import host memory\n");
    return 1;
  }
  pipelineCosts();
  importCosts();
  return 0;
}
