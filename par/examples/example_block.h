// What every example block shares: its record read and written by copy (a
// record is a byte buffer, never accessed through a cast) and a base that
// runs the body over any record. Example blocks are run by whichever thread
// the runtime gives them; they take no locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "par/chunk.h"

namespace ot::examples {

template <class Record>
Record readRecord(const uint8_t* bytes) {
  static_assert(std::is_trivially_copyable_v<Record>);
  Record record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

template <class Record>
void writeRecord(uint8_t* bytes, const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::memcpy(bytes, &record, sizeof record);
}

template <class Record>
std::vector<uint8_t> recordBytes(const Record& record) {
  std::vector<uint8_t> bytes(sizeof record);
  writeRecord(bytes.data(), record);
  return bytes;
}

// Bytes 0-23 of every record: the runtime's (0-7 left zero, 8-23 the range
// that argsBase writes). Every example record begins with one.
struct RecordHead {
  int64_t reserved = 0;
  int64_t start = 0;
  int64_t end = 0;
};
static_assert(sizeof(RecordHead) == 24);

// A block over its own Record struct, which begins with a RecordHead.
template <class Derived, class Record>
class ExampleBlock : public ParBodyChunkOf<Derived> {
 public:
  ExampleBlock(const Record& record, std::string_view name)
      : ParBodyChunkOf<Derived>(recordBytes(record), name) {}

  void runWithArgs(uint8_t* record, int64_t lo, int64_t hi) override {
    this->body(record, lo, hi);
  }
  Record record() const { return readRecord<Record>(this->args.data()); }
};

}  // namespace ot::examples
