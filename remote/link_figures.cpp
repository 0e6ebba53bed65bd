/*
 * Derives link figures from microsecond clock readings with checked or saturating integer
 * arithmetic, so extreme readings give no figure or a clamped one rather than wrapping.
 * learnedTileFloor turns an upload rate and a round trip into an item count rounded up to a
 * multiple of 1024.
 */
#include "remote/link_figures.h"

#include <algorithm>
#include <limits>

namespace ot {
namespace {

// a - b, saturated at the ends of the signed range.
int64_t saturatingDifference(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtraction overflows only past a bound set by b's sign: a negative b pushes the true result
  // above the maximum, a positive one below the minimum.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

std::optional<int64_t> echoedRoundTrip(int64_t nowMicros, uint64_t sentMicros) {
  // A SENT above the signed maximum cannot be cast, so it gives no round trip.
  if (sentMicros > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t roundTrip;
  if (__builtin_sub_overflow(nowMicros, static_cast<int64_t>(sentMicros), &roundTrip)) {
    return std::nullopt;
  }
  // A zero difference counts as no round trip, as does a negative one.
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
  // For example 1,000,000 bytes, with t2 - t1 = 1500 and a 500 µs round trip, give 1000 bytes per
  // microsecond.
  return bytes / std::max<int64_t>(1, took);
}

// The floor is the items that 20 round trips' worth of upload carries. For a rate of 1000 B/µs, a
// 500 µs round trip and 8 bytes per item, that is 1,250,000 items, rounded up to 1,250,304.
int64_t learnedTileFloor(int64_t uploadRate, int64_t roundTripMicros, int64_t bytesPerItem) {
  if (uploadRate <= 0 || roundTripMicros <= 0 || bytesPerItem <= 0) return 0;
  __extension__ typedef __int128 Int128;  // holds a 63-bit figure times 20 times 2^60
  constexpr int64_t kRoundTo = 1024;
  // Capping below the maximum by 1023 leaves room for the round-up, so it cannot overflow.
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max() - (kRoundTo - 1);
  Int128 bytes;
  if (__builtin_mul_overflow(Int128{uploadRate}, Int128{roundTripMicros} * 20, &bytes)) {
    bytes = std::numeric_limits<Int128>::max();
  }
  const Int128 items = bytes / bytesPerItem;
  const int64_t floor = items > kLargest ? kLargest : static_cast<int64_t>(items);
  return (floor + (kRoundTo - 1)) & ~(kRoundTo - 1);
}

}  // namespace ot
