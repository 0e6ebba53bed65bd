#include "monitor/trace/trace_record.h"

#include <algorithm>

#include "runtime/base/little_endian.h"

namespace ot {

bool isTraceHeader(std::span<const uint8_t, kTraceHeaderBytes> header) {
  return header[0] == 'O' && header[1] == 'T';
}

std::string recordText(std::span<const uint8_t, kTraceTextMax> payload) {
  const auto end = std::find(payload.begin(), payload.end(), uint8_t{0});
  return std::string(payload.begin(), end);
}

uint64_t loadU64(const uint8_t* bytes) { return loadLittleEndian<uint64_t>(bytes); }

std::string workerName(const MonProgram& program, uint8_t index) {
  if (index < program.workers.size()) return program.workers[index];
  return std::to_string(index);
}

int64_t addToCountValue(int64_t value, int64_t delta) {
  // Saturates rather than wrapping, for a sender that never stops.
  if (__builtin_add_overflow(value, delta, &value)) value = delta > 0 ? INT64_MAX : INT64_MIN;
  return std::max<int64_t>(0, value);
}

void addToStoredCount(Number& stored, int64_t delta) { stored = Number{addToCountValue(stored.integerValue(), delta)}; }

void addToCount(Map<Number>& counts, std::string_view name, int64_t delta) {
  // One look-up for a name already counted, the common case.
  if (Number* stored = mapGetMutable(counts, name)) {
    addToStoredCount(*stored, delta);
    return;
  }
  Number fresh{int64_t{0}};
  addToStoredCount(fresh, delta);
  mapSet(counts, name, fresh);
}

void applyTraceRecord(MonProgram& program, TraceRecordBytes record) {
  const uint8_t index = record[1];
  const std::span<const uint8_t, kTraceTextMax> payload = record.subspan<8, kTraceTextMax>();
  switch (record[0]) {
    case kTraceRunStart:
      program.run = loadLittleEndian<uint32_t>(record.data() + 4);
      program.workers.clear();
      program.out = {};
      break;
    case kTraceWorkerName:
      while (program.workers.size() <= index) program.workers.emplace_back("?");
      program.workers[index] = recordText(payload);
      break;
    case kTraceBlockName:
      program.block = recordText(payload);
      break;
    case kTraceTileIssued:
      addToCount(program.out, workerName(program, index), 1);
      break;
    case kTraceTileDone: {
      const std::string name = workerName(program, index);
      addToCount(program.out, name, -1);
      addToCount(program.done, name, 1);
      break;
    }
    case kTraceRunTime:
      program.lastRunMicros = static_cast<int64_t>(loadU64(payload.data()));
      program.out = {};
      break;
    default:
      break;  // read and dropped
  }
}

}  // namespace ot
