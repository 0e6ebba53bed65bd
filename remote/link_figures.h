// The figures a remote worker takes from its heartbeat and its link test:
// the round trip a PONG's echoed SENT gives, and the round trip and upload
// rate of the link test. Pure functions of clock readings; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace ot {

// A round trip longer than this is no round trip: a daemon echoed a SENT
// that this program never sent.
inline constexpr int64_t kRoundTripMaxMicros = 60'000'000;

// now - sent, when the echoed SENT gives a round trip in (0, 60 s]; none for
// one in the future, none at all, or a difference that does not fit.
std::optional<int64_t> echoedRoundTrip(int64_t nowMicros, uint64_t sentMicros);

// t1 - t0, at least 1 (a clock that did not move still took some time).
int64_t measuredRoundTrip(int64_t t0Micros, int64_t t1Micros);

// Bytes per microsecond of an upload of `bytes` sent at t1 and answered at
// t2, the round trip taken off: bytes / max(1, t2 - t1 - roundTrip).
int64_t measuredUploadRate(int64_t bytes, int64_t t1Micros, int64_t t2Micros,
                           int64_t roundTripMicros);

}  // namespace ot
