// Test helper: the bytes a program sends on the trace port
// (monitor/trace/trace_record.h), built one header or record at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "monitor/trace/trace_record.h"

namespace ot::testing {

// The 16-byte header: "O", then `second` ('T' for a right one), then 14
// bytes of the sender's own.
inline std::string traceHeader(char second = 'T') {
  std::string h = "O";
  h += second;
  h += std::string(14, '\x5A');
  return h;
}

// One 48-byte record of the kind about worker `index`, with the value in
// bytes 4-7 and the text's first bytes as its payload.
inline std::string traceRecord(uint8_t kind, uint8_t index = 0, uint32_t value = 0, std::string_view text = "") {
  std::string r(kTraceRecordBytes, '\0');
  r[0] = static_cast<char>(kind);
  r[1] = static_cast<char>(index);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(value >> (8 * i));
  std::memcpy(r.data() + 8, text.data(), std::min<size_t>(text.size(), kTraceTextMax));
  return r;
}

}  // namespace ot::testing
