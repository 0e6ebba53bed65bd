// Test fixtures for the Vulkan worker, shared by its tests on both paths (in
// place, and staging forced through setVulkanDiscreteForTesting): float
// arrays on the heap or as large host arrays, two blocks over the test
// kernels, every example block run through the contract driver, and the
// daemon's way of running a block (copies prepared while still zero, each
// tile's slices written into them just before the tile is issued).
// One thread per fixture.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "par/examples/example_block.h"
#include "par/host_array/host_array.h"
#include "par/testing/worker_driver.h"
#include "par/worker.h"

namespace ot::testing {

// Where a test keeps an array: a heap vector (a mapped copy on the device)
// or a large host array (imported in place where the device can).
enum class Memory { kHeap, kLargeArray };

// n floats, zeroed, in the memory asked for.
class HostFloats {
 public:
  HostFloats(int64_t n, Memory memory);
  float* data() { return data_; }
  const float* data() const { return data_; }
  int64_t size() const { return n_; }
  std::vector<float> values() const { return {data_, data_ + n_}; }
  // value[i] = scale x (i mod 97) + offset: small exact floats.
  void ramp(float scale, float offset);

 private:
  int64_t n_;
  std::vector<float> heap_;
  LargeArrayPtr large_;
  float* data_;
};

struct TwoArrayRecord {
  examples::RecordHead head;
  const float* x = nullptr;  // byte 24
  float* y = nullptr;        // byte 32
  int64_t n = 0;             // byte 40
};
static_assert(sizeof(TwoArrayRecord) == 48);

// y[i] = 2 x[i] (the double32 kernel, a 32-bit span version): x read only,
// y written only, each one element per item.
class DoubleBlock : public examples::ExampleBlock<DoubleBlock, TwoArrayRecord> {
 public:
  static constexpr std::string_view kHeaderTokens =
      " size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 span=32";
  DoubleBlock(const float* x, float* y, int64_t n);
  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  SourceView sourceText() const override;
  int64_t arrayBytes(uint32_t id) const override;
  bool arrayReadOnly(uint32_t id) const override { return id == 0; }
  bool arrayWriteOnly(uint32_t id) const override { return id == 1; }
};

// y[i] += x[i - 1] + x[i] + x[i + 1] over n items: x (n + 1 elements, read
// only) with a halo of one element each side, y read and written, one
// element per item.
class HaloBlock : public examples::ExampleBlock<HaloBlock, TwoArrayRecord> {
 public:
  static constexpr std::string_view kHeaderTokens =
      " size=48 buf=24:0:4 buf=32:1:4 fp=0:1:-1:2 fp=1:1:0:1";
  HaloBlock(const float* x, float* y, int64_t n);
  void body(uint8_t* record, int64_t lo, int64_t hi) override;
  SourceView sourceText() const override;
  int64_t arrayBytes(uint32_t id) const override;
  bool arrayReadOnly(uint32_t id) const override { return id == 0; }
};

// The example blocks, each over arrays in the memory asked for.
enum class Example { kSaxpy, kSum, kButterfly, kMatrixVector, kSquareSumDeviceFold, kSquareSumHostFold };

struct ExampleOutcome {
  DriveStats stats;
  std::vector<float> values;  // the block's written array, or its input
  double sum = 0;             // the block's reduction, when it has one
};

// Runs the example over n items in tiles of `tileItems` through the driver
// on `workers`, from the same inputs every time.
ExampleOutcome runExample(Example example, Memory memory, int64_t n, int64_t tileItems,
                          const std::vector<std::shared_ptr<ParWorker>>& workers);

// One example block run through the driver on the Vulkan worker (then the
// CPU worker, for what the Vulkan worker does not take).
struct DrivenCase {
  const char* name;
  Example example;
  Memory memory;
  int64_t items, tileItems;
  bool onVulkan;  // the Vulkan worker takes it (else the CPU worker after it)
  friend void PrintTo(const DrivenCase& c, std::ostream* out) { *out << c.name; }
};

// Every example block, with its arrays imported and in mapped copies, its
// reductions folded on the host and on the device.
extern const std::vector<DrivenCase> kDrivenExamples;

// The case on the Vulkan worker gives what the CPU worker gives, every tile
// back in issue order, within the contract.
void expectEqualsTheCpuWorker(const std::shared_ptr<ParWorker>& vulkan, const DrivenCase& c);

// What a daemon does with a block, on `worker`: the block's arrays are
// zeroed copies when the block is prepared; each tile's input slices are
// written into the copies just before its issue, up to `depth` tiles in
// flight; each finished tile's written slice is read from the copy then.
// Runs HaloBlock over y's items in tiles of `tileItems` (x holds one
// element more), and gives y as the tiles handed it back.
std::vector<float> runAsTheDaemonDoes(ParWorker& worker, const std::vector<float>& x,
                                      const std::vector<float>& y, int64_t tileItems);

// runAsTheDaemonDoes on n items (and their halo) of small exact values
// gives the CPU's results.
void expectTheDaemonsSlicesToReachTheDevice(ParWorker& worker, int64_t n, int64_t tileItems);

// The same block run on this thread over the whole range.
void runSerially(ParChunk& block, int64_t items);

// Vulkan then CPU: the order a program's worker set tries them.
std::vector<std::shared_ptr<ParWorker>> vulkanThenCpu(const std::shared_ptr<ParWorker>& vulkan);

}  // namespace ot::testing
