/*
 * Passes a printf-style line and its arguments on to logReportV through a va_list.
 */
#include "runtime/mdns/mdns_report.h"

#include <cstdarg>

#include "runtime/base/report.h"

namespace ot {

void logMdnsReport(const char* format, ...) {
  va_list values;
  va_start(values, format);
  logReportV(format, values);
  va_end(values);
}

}  // namespace ot
