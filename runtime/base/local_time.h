// The machine's local time, broken down (the nimby window compares its
// minutes). Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace ot {

struct LocalTime {
  int year;     // e.g. 2026
  int month;    // 1 to 12
  int day;      // 1 to 31
  int weekday;  // 0 Sunday to 6 Saturday
  int hour;     // 0 to 23
  int minute;   // 0 to 59
  int second;   // 0 to 60 (a leap second)
};

// The local time of a moment in seconds since 1970-01-01 UTC, in the zone
// the machine is set to now (a change of TZ or of the zone file is seen);
// none when the system cannot convert it.
std::optional<LocalTime> localTimeAt(int64_t unixSeconds);

// The local time now.
std::optional<LocalTime> localTimeNow();

}  // namespace ot
