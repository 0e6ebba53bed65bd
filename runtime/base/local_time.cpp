#include "runtime/base/local_time.h"

#include <ctime>

namespace ot {

std::optional<LocalTime> localTimeAt(int64_t unixSeconds) {
  // localtime_r reads the zone only once per process; tzset looks again.
  ::tzset();
  time_t moment = static_cast<time_t>(unixSeconds);
  std::tm parts;
  if (::localtime_r(&moment, &parts) == nullptr) return std::nullopt;
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_wday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::optional<LocalTime> localTimeNow() { return localTimeAt(std::time(nullptr)); }

}  // namespace ot
