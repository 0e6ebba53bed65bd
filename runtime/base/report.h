// The runtime's report lines: information-level lines with no channel,
// written only while OT_PAR_REPORT is not empty (read again for every line).
// Callable from any thread; no lock.
#pragma once

#include <cstdarg>

namespace ot {

// OT_PAR_REPORT is set (not empty).
bool reportsOn();

// printf-style; the line must not end in "\n". Lines longer than 1023
// bytes are cut.
void logReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logReportV(const char* format, va_list values) __attribute__((format(printf, 1, 0)));

}  // namespace ot
