#include "par/block_records.h"

#include <mutex>
#include <string>
#include <vector>

#include "par/chunk.h"
#include "runtime/base/until_nul.h"

namespace ot {
namespace {

struct BlockRecord {
  std::string name;  // a copy: a received block's name need not outlive it
  bool serial = false;
};

struct BlockRecordTable {
  std::mutex lock;  // guards records
  std::vector<BlockRecord> records;
};

BlockRecordTable& recordTable() {
  static BlockRecordTable table;
  return table;
}

}  // namespace

uint32_t blockRecordIndex(std::string_view name) {
  BlockRecordTable& table = recordTable();
  std::lock_guard<std::mutex> hold(table.lock);
  std::string_view key = untilNul(name);
  for (size_t i = 0; i < table.records.size(); ++i) {
    if (table.records[i].name == key) return static_cast<uint32_t>(i);
  }
  if (table.records.size() >= kMaxBlockRecords) return kMaxBlockRecords - 1;
  table.records.push_back(BlockRecord{std::string(key)});
  return static_cast<uint32_t>(table.records.size() - 1);
}

bool blockRunsSerially(const ParChunk& chunk) {
  uint32_t index = blockRecordIndex(chunk.blockName());
  BlockRecordTable& table = recordTable();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.records[index].serial;
}

}  // namespace ot
