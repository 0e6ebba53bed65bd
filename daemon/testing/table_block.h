// Test block for the daemon's block handling: y[i] += x[i] * table[i % 16]
// over n items, with x and y sliced (one float per item) and the table whole
// (16 floats, or more for a large whole array, of which the kernel reads the
// first 16), so a block has both tiles' slices and a whole array that
// PREPARE announces by hash. Its GPU version is a header only (the fake GPU
// worker runs the CPU body, fakeDevice, against the daemon's copies); the
// tag in its header gives each test source texts, and so cache keys, of
// its own. A test may give other header tokens: one that leaves y's
// footprint out has the block write y whole, and one that names the
// buffer "marks" (16 floats the kernel may write, read-only when the test
// says so) without a footprint has it write a named buffer whole. One
// thread runs a block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "par/examples/example_block.h"
#include "par/examples/source_builder.h"
#include "par/testing/fake_gpu_worker.h"

namespace ot::testing {

struct TableRecord {
  examples::RecordHead head;
  const float* x = nullptr;      // byte 24, array 0
  const float* table = nullptr;  // byte 32, array 1
  float* y = nullptr;            // byte 40, array 2
};
static_assert(sizeof(TableRecord) == 48);

inline constexpr int64_t kTableEntries = 16;

class TableBlock : public examples::ExampleBlock<TableBlock, TableRecord> {
 public:
  static constexpr std::string_view kHeaderTokens =
      " size=48 buf=24:0:4 buf=32:1:4 buf=40:2:4 fp=0:1:0:1 fp=2:1:0:1 ops=2";

  // The block over n items with its own arrays, x[i] = i % 97 and y[i] = 1,
  // the table 1, 2, 3, ...; `tag` opens the header ("// par <tag>").
  TableBlock(int64_t n, const std::string& tag, std::string_view name = "tbl",
             int64_t tableEntries = kTableEntries, std::string_view tokens = kHeaderTokens)
      : ExampleBlock(TableRecord{}, name),
        n_(n),
        x_(n),
        table_(static_cast<size_t>(std::max(tableEntries, kTableEntries))),
        y_(n, 1.0f),
        marks_(kTableEntries, 0.0f) {
    for (int64_t i = 0; i < n; ++i) x_[i] = static_cast<float>(i % 97);
    for (size_t i = 0; i < table_.size(); ++i) table_[i] = static_cast<float>(i + 1);
    TableRecord r{};
    r.x = x_.data();
    r.table = table_.data();
    r.y = y_.data();
    examples::writeRecord(args.data(), r);
    static const uint32_t kWords[] = {0x07230203, 0x00010000, 0, 1, 0};
    source_ = examples::SourceBuilder().spirvSection("// par " + tag, tokens, kWords).build();
  }

  void body(uint8_t* record, int64_t lo, int64_t hi) override { run(record, lo, hi); }
  static void run(uint8_t* record, int64_t lo, int64_t hi) {
    TableRecord r = examples::readRecord<TableRecord>(record);
    for (int64_t i = lo; i < hi; ++i) r.y[i] += r.x[i] * r.table[i % kTableEntries];
  }
  SourceView sourceText() const override { return source_; }
  int64_t arrayBytes(uint32_t id) const override {
    if (id == 1) return static_cast<int64_t>(table_.size() * sizeof(float));
    return id <= 2 ? n_ * int64_t{sizeof(float)} : -1;
  }
  bool arrayReadOnly(uint32_t id) const override { return id <= 1; }
  uint64_t globalAddress(std::string_view name) const override {
    return name == "marks" ? reinterpret_cast<uint64_t>(marks_.data()) : 0;
  }
  int64_t globalBytes(std::string_view name) const override {
    return name == "marks" ? static_cast<int64_t>(marks_.size() * sizeof(float)) : -1;
  }
  bool globalReadOnly(std::string_view name) const override { return name == "marks" && marksReadOnly; }

  bool marksReadOnly = false;

  std::vector<float>& y() { return y_; }

  // What y holds once every item ran once on the CPU, from the start values.
  std::vector<float> expectedY() const {
    std::vector<float> y(static_cast<size_t>(n_), 1.0f);
    for (int64_t i = 0; i < n_; ++i) y[i] += x_[i] * table_[i % kTableEntries];
    return y;
  }

  // The tile body for a fake GPU worker: the CPU body over the daemon's
  // copies, whose addresses the chunk's record holds where this block's
  // does.
  static FakeGpuWorker::TileBody fakeDevice() {
    return [](ParChunk& chunk, ParLayout*, ParTile& tile) {
      run(chunk.argsBase(), tile.lo, tile.hi);
    };
  }

 private:
  int64_t n_;
  std::vector<float> x_;
  std::vector<float> table_;
  std::vector<float> y_;
  std::vector<float> marks_;
  SourceView source_;
};

}  // namespace ot::testing
