// The HTTP client's limits, process-wide: the socket time-outs of every send
// and receive, and the most bytes one reply may take. Tests shorten them;
// callable from any thread (atomic words).
#pragma once

#include <cstdint>
#include <string_view>

namespace ot {

inline constexpr std::string_view kReplyTooLarge = "reply too large";

struct HttpLimits {
  int32_t socketTimeoutMs = 30000;            // SO_RCVTIMEO and SO_SNDTIMEO
  uint32_t maxReplyBytes = uint32_t{64} << 20;  // head and body together
};

HttpLimits httpLimits();
void setHttpLimits(const HttpLimits& limits);

}  // namespace ot
