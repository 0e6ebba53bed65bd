#include "daemon/link/control_frame_rules.h"

#include <algorithm>

#include "runtime/frame/frame_format.h"

namespace ot {

namespace {

// A DataEntry's kind, index and length before its bytes.
constexpr uint64_t kDataEntryHeaderBytes = 9;

uint32_t capped(uint64_t bytes) { return static_cast<uint32_t>(std::min<uint64_t>(bytes, kPayloadBytesMax)); }

}  // namespace

FrameRule controlFrameRule(const FrameWord& kind, uint32_t tileFrameMax) {
  switch (kindOf(kind).value_or(FrameKind::Hello)) {
    case FrameKind::Ping:
      return {kPingFrameMax, kFieldPad};
    case FrameKind::Holds:
    case FrameKind::Prepare:
      return {kDescriptionFrameMax, {}};
    case FrameKind::Tile:
      return {std::max(tileFrameMax, kSmallFrameMax), {}};
    default:
      return {kSmallFrameMax, {}};
  }
}

uint32_t tileFrameMax(const ParRemoteChunk& block) {
  uint64_t bytes = kSmallFrameMax;
  for (const auto& array : block.arrays()) bytes += array.sliced ? array.size : 0;
  for (const auto& buffer : block.buffers()) bytes += buffer.sliced ? buffer.size : 0;
  return capped(bytes);
}

uint32_t dataFrameMax(std::span<const uint64_t> wantedLengths) {
  uint64_t bytes = kSmallFrameMax;
  for (uint64_t length : wantedLengths) bytes += kDataEntryHeaderBytes + length;
  return capped(bytes);
}

}  // namespace ot
