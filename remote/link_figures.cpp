#include "remote/link_figures.h"

#include <algorithm>
#include <limits>

namespace ot {
namespace {

// a - b, saturated at the ends of the signed range.
int64_t saturatingDifference(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

std::optional<int64_t> echoedRoundTrip(int64_t nowMicros, uint64_t sentMicros) {
  if (sentMicros > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t roundTrip;
  if (__builtin_sub_overflow(nowMicros, static_cast<int64_t>(sentMicros), &roundTrip)) {
    return std::nullopt;
  }
  if (roundTrip <= 0 || roundTrip > kRoundTripMaxMicros) return std::nullopt;
  return roundTrip;
}

int64_t measuredRoundTrip(int64_t t0Micros, int64_t t1Micros) {
  return std::max<int64_t>(1, saturatingDifference(t1Micros, t0Micros));
}

int64_t measuredUploadRate(int64_t bytes, int64_t t1Micros, int64_t t2Micros,
                           int64_t roundTripMicros) {
  const int64_t took =
      saturatingDifference(saturatingDifference(t2Micros, t1Micros), roundTripMicros);
  return bytes / std::max<int64_t>(1, took);
}

}  // namespace ot
