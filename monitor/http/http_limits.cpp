/*
 * Keeps the two limits as separate relaxed atomics seeded from the HttpLimits defaults. A reader
 * racing setHttpLimits may see one new and one old value, since the pair is not stored together.
 */
#include "monitor/http/http_limits.h"

#include <atomic>

namespace ot {
namespace {

std::atomic<int32_t> socketTimeoutMs{HttpLimits{}.socketTimeoutMs};
std::atomic<uint32_t> maxReplyBytes{HttpLimits{}.maxReplyBytes};

}  // namespace

HttpLimits httpLimits() {
  return {socketTimeoutMs.load(std::memory_order_relaxed), maxReplyBytes.load(std::memory_order_relaxed)};
}

void setHttpLimits(const HttpLimits& limits) {
  socketTimeoutMs.store(limits.socketTimeoutMs, std::memory_order_relaxed);
  maxReplyBytes.store(limits.maxReplyBytes, std::memory_order_relaxed);
}

}  // namespace ot
