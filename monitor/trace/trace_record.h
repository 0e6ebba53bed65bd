// The trace stream a par program sends to the monitor's trace port, and how
// one record changes the program's entry. Little-endian.
//   TraceHeader, 16 bytes:  "OT", then 14 bytes of the sender's own
//   TraceRecord, 48 bytes:
//     0      kind             8-bit (table below; other kinds are dropped)
//     1      worker index     8-bit (kinds 2, 4, 5)
//     2-3    -
//     4-7    value            32-bit (kind 1: the run number)
//     8-47   payload          a text up to its first NUL, at most all 40
//                             bytes (kinds 2, 3); or bytes 8-15 a 64-bit
//                             number (kind 7: the run's duration in us)
// Pure functions over the caller's MonProgram: the trace reader calls them
// under the monitor lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "monitor/state/monitor_state.h"

namespace ot {

inline constexpr size_t kTraceHeaderBytes = 16;
inline constexpr size_t kTraceRecordBytes = 48;
inline constexpr size_t kTraceTextMax = 40;

enum TraceKind : uint8_t {
  kTraceRunStart = 1,    // run = value; new worker list and in-flight counts
  kTraceWorkerName = 2,  // workers[index] = text, "?" filling the gap
  kTraceBlockName = 3,   // block = text
  kTraceTileIssued = 4,  // out[w] + 1
  kTraceTileDone = 5,    // out[w] - 1 (not below 0), done[w] + 1
  kTraceRunTime = 7,     // lastRunMicros = the number; in-flight counts cleared
};

using TraceRecordBytes = std::span<const uint8_t, kTraceRecordBytes>;

// True when the header opens with "OT".
bool isTraceHeader(std::span<const uint8_t, kTraceHeaderBytes> header);

// The payload's bytes before its first NUL, at most kTraceTextMax.
std::string recordText(std::span<const uint8_t, kTraceTextMax> payload);

// Eight bytes read little-endian.
uint64_t loadU64(const uint8_t* bytes);

// The name of the worker with this index: its entry when named, else the
// index in decimal.
std::string workerName(const MonProgram& program, uint8_t index);

// Stores under name the larger of 0 and (its integer, 0 when none) + delta.
void addToCount(Map<Number>& counts, std::string_view name, int64_t delta);

// The larger of 0 and value + delta, saturating rather than wrapping.
int64_t addToCountValue(int64_t value, int64_t delta);

// The stored count becomes addToCountValue of its integer and delta.
void addToStoredCount(Number& stored, int64_t delta);

// Applies one record to the program as its kind says, keeping counts for
// every name ever sent: the plain form of what a stream shows, which the
// trace reader's own copy (traced_program.h) keeps within a bound.
void applyTraceRecord(MonProgram& program, TraceRecordBytes record);

}  // namespace ot
