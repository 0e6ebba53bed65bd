#include "runtime/mdns/mdns_report.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/base/environment.h"
#include "runtime/base/log.h"

namespace ot {

void logMdnsReport(const char* format, ...) {
  if (environmentVariable("OT_PAR_REPORT").empty()) return;
  char line[256];  // the longest report line is well under this
  va_list values;
  va_start(values, format);
  vsnprintf(line, sizeof line, format, values);
  va_end(values);
  logInfo(line);
}

}  // namespace ot
