// Test helper: blocks with hand-made headers for the CUDA worker's tests,
// their PTX sections, and the fake driver's host functions for them. A
// TestBlock answers the layout's queries from tables the test fills in,
// over a record the test writes; it clones as itself, so reductions merge.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/cuda/tests/fake_cuda_client.h"
#include "par/chunk.h"
#include "par/examples/example_block.h"

namespace ot::testing {

struct TestArray {
  int64_t bytes = -1;
  bool readOnly = false;
  bool writeOnly = false;
};

struct TestGlobal {
  uint64_t address = 0;
  int64_t bytes = -1;
  bool readOnly = false;
  bool writeOnly = false;
};

class TestBlock : public ParBodyChunkOf<TestBlock> {
 public:
  TestBlock(size_t recordBytes, SourceView text)
      : ParBodyChunkOf<TestBlock>(std::vector<uint8_t>(recordBytes, 0), "test"), text(text) {}

  template <class T>
  void put(size_t offset, T value) {
    std::memcpy(args.data() + offset, &value, sizeof value);
  }

  SourceView sourceText() const override { return text; }
  int64_t arrayBytes(uint32_t id) const override;
  bool arrayReadOnly(uint32_t id) const override;
  bool arrayWriteOnly(uint32_t id) const override;
  uint64_t globalAddress(std::string_view name) const override;
  int64_t globalBytes(std::string_view name) const override;
  bool globalReadOnly(std::string_view name) const override;
  bool globalWriteOnly(std::string_view name) const override;
  bool defersReduction() const override { return defers; }
  // A reduction of one double at byte 32 adds up.
  void mergeArgs(uint8_t* destination, const uint8_t* source) override;
  void resetArgs(uint8_t* record) override;

  SourceView text;
  std::map<uint32_t, TestArray> arrays;
  std::map<std::string, TestGlobal, std::less<>> globals;
  bool defers = false;
};

// A kernel source text of one PTX section: the header "// par ptx" +
// tokens, the marker naming `kernel`, and a par_kernel entry whose
// parameters are the record (recordBytes), the range and `pointers` device
// addresses, then a comment line of `note` when it is given (texts that
// differ only there are distinct texts of one kernel). Kept for the life of
// the process.
SourceView testPtx(std::string_view tokens, std::string_view kernel, int64_t recordBytes,
                   int pointers, std::string_view note = {});

// The host functions the tests' PTX names:
//   "gather": y[i] = table[i % m] (record: table at 24, y at 32, m at 40;
//             parameters: table whole, y's slice)
//   "fill":   w[i] = 3 i and out[i] = 2 i (w an array, out a global)
//   "mark":   y[i] = 7 through parameter 3, reading nothing
//   "nine":   y[i] = 9 through parameter 3, reading nothing
//   "halves": partial t = the count of its items / 2, one double each
//   "bump":   y[i] += 1 through parameter 2, and partial t = the count of
//             its items through parameter 3, one double each
//   "idle":   touches nothing
void registerTestKernels(const FakeCuda& fake);

}  // namespace ot::testing
