// The nimby window: a daily period of local time, in whole minutes, in which
// the machine's owner keeps the GPUs and the daemon declines new blocks.
// Start-up sets it once before any other thread runs; it is then read
// without a lock from any thread.
#pragma once

#include <cstdint>

namespace ot {

struct DaemonState;

struct NimbyWindow {
  bool nimbySet = false;   // -nimby gave a window
  int32_t nimbyStart = 0;  // first minute: hours * 60 + minutes
  int32_t nimbyEnd = 0;    // the minute the window ends at, not in it
};

// Whether the minute of the day (hours * 60 + minutes) lies in the window.
// A window whose start lies after its end wraps midnight; one whose start
// equals its end never holds.
bool nimbyWindowHolds(const NimbyWindow& window, int32_t minuteOfDay);

// Whether the state's window holds at the local time of its clock now;
// false when no window is set or the local time cannot be read.
bool inNimbyWindow(const DaemonState& state);

}  // namespace ot
