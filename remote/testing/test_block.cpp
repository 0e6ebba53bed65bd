/*
 * Implements the test block: a CPU body over x, y, g and sum, the merge and reset of the
 * reduction's sum, and the sizes and flags that the layout reads for arrays 0 to 2 and the buffer
 * named g. The body reads the record, updates only items inside y's and g's lengths, adds x into
 * sum, and writes the record back. mergeArgs folds one clone's sum into another, and resetArgs
 * zeroes it.
 */
#include "remote/testing/test_block.h"

#include "par/examples/source_builder.h"

namespace ot::testing {

namespace {

int64_t bytesOf(const std::vector<int32_t>& v) { return static_cast<int64_t>(v.size() * 4); }

}  // namespace

SourceView testSource(std::string_view header, std::string_view code) {
  return examples::SourceBuilder().textSection(header, code).build();
}

TestBlock::TestBlock(SourceView source, std::shared_ptr<TestArrays> arrays, int32_t scale)
    : ExampleBlock(TestRecord{.x = arrays->x.data(), .y = arrays->y.data(), .w = arrays->w.data(),
                              .scale = scale},
                   "test"),
      source_(source),
      arrays_(std::move(arrays)) {}

void TestBlock::body(uint8_t* bytes, int64_t lo, int64_t hi) {
  TestRecord r = examples::readRecord<TestRecord>(bytes);
  TestArrays& a = *arrays_;
  for (int64_t i = lo; i < hi; ++i) {
    const auto at = static_cast<size_t>(i);
    // Items past y's length are skipped, so a block with an empty y only sums.
    if (at < a.y.size()) r.y[i] = r.x[i] * r.scale + r.y[i];
    if (at < a.g.size() && !a.gReadOnly) a.g[at] = r.x[i] + 1;
    r.sum += r.x[i];
  }
  a.itemsRun += hi - lo;
  examples::writeRecord(bytes, r);
}

void TestBlock::mergeArgs(uint8_t* destination, const uint8_t* source) {
  TestRecord into = examples::readRecord<TestRecord>(destination);
  into.sum += examples::readRecord<TestRecord>(source).sum;
  examples::writeRecord(destination, into);
}

void TestBlock::resetArgs(uint8_t* bytes) {
  TestRecord r = examples::readRecord<TestRecord>(bytes);
  r.sum = 0;
  examples::writeRecord(bytes, r);
}

int64_t TestBlock::arrayBytes(uint32_t id) const {
  switch (id) {
    case 0:
      return bytesOf(arrays_->x);
    case 1:
      return bytesOf(arrays_->y);
    case 2:
      return bytesOf(arrays_->w);
    // Any other id answers -1, as globalBytes does for any name other than g.
    default:
      return -1;
  }
}

uint64_t TestBlock::globalAddress(std::string_view name) const {
  return name == "g" && !arrays_->g.empty() ? reinterpret_cast<uint64_t>(arrays_->g.data()) : 0;
}

int64_t TestBlock::globalBytes(std::string_view name) const {
  return name == "g" ? bytesOf(arrays_->g) : -1;
}

bool TestBlock::globalReadOnly(std::string_view name) const {
  return name == "g" && arrays_->gReadOnly;
}

bool TestBlock::globalWriteOnly(std::string_view name) const {
  return name == "g" && arrays_->gWriteOnly;
}

}  // namespace ot::testing
