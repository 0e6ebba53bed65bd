/*
 * Report lines reach logInfoFormatV only while reportsOn finds OT_PAR_REPORT non-empty. logReport
 * just packs its arguments for logReportV.
 */
#include "runtime/base/report.h"

#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {

bool reportsOn() { return !environmentVariable("OT_PAR_REPORT").empty(); }

void logReport(const char* format, ...) {
  va_list values;
  va_start(values, format);
  logReportV(format, values);
  va_end(values);
}

void logReportV(const char* format, va_list values) {
  if (reportsOn()) logInfoFormatV(format, values);
}

}  // namespace ot
