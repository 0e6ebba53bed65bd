#include "daemon/state/nimby_window.h"

#include "daemon/state/daemon_state.h"

namespace ot {

bool nimbyWindowHolds(const NimbyWindow& window, int32_t minuteOfDay) {
  if (!window.nimbySet) return false;
  if (window.nimbyStart > window.nimbyEnd) {
    return minuteOfDay >= window.nimbyStart || minuteOfDay < window.nimbyEnd;
  }
  return window.nimbyStart <= minuteOfDay && minuteOfDay < window.nimbyEnd;
}

bool inNimbyWindow(const DaemonState& state) {
  if (!state.nimby.nimbySet) return false;
  std::optional<LocalTime> now = state.clock.localTimeNow();
  if (!now) return false;
  return nimbyWindowHolds(state.nimby, now->hour * 60 + now->minute);
}

}  // namespace ot
