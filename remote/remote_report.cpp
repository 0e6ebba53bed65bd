/*
 * Formats the remote worker's log lines printf-style, replaces control bytes with '?', and writes
 * them to the log. remoteReport writes only while OT_PAR_REPORT is non-empty; remoteNotice always
 * writes.
 */
#include "remote/remote_report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {
namespace {

void logFormatted(const char* format, va_list values) {
  va_list measure;
  // vsnprintf consumes a va_list, so the length is measured on a copy and the original is kept for
  // formatting.
  va_copy(measure, values);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  // One extra byte holds vsnprintf's terminating zero, dropped again by pop_back.
  std::string line(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(line.data(), line.size(), format, values);
  line.pop_back();
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  logInfo(line);
}

}  // namespace

bool remoteReportsOn() { return !environmentVariable("OT_PAR_REPORT").empty(); }

void remoteReport(const char* format, ...) {
  if (!remoteReportsOn()) return;
  va_list values;
  va_start(values, format);
  logFormatted(format, values);
  va_end(values);
}

void remoteNotice(const char* format, ...) {
  va_list values;
  va_start(values, format);
  logFormatted(format, values);
  va_end(values);
}

}  // namespace ot
