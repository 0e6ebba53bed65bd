#include "runtime/frame.h"

#include <algorithm>
#include <cstring>

#include "runtime/frame_fields.h"

namespace ot {
namespace {

// A payload up to this size gets its whole buffer at once; a longer one
// starts here and doubles as the bytes come (each doubling copies what has
// arrived, less than the payload in all), so a header's claim alone never
// allocates more than this.
constexpr uint32_t kEagerPayloadBytes = 16u << 20;

}  // namespace

bool sendFrame(TlsStream& stream, std::string_view kind, std::span<const uint8_t> payload) {
  if (payload.size() > kPayloadBytesMax) return false;
  std::vector<uint8_t> header;
  header.reserve(kFrameHeaderBytes);
  appendFieldName(header, kind);
  appendU32(header, static_cast<uint32_t>(payload.size()));
  if (!streamWriteAll(stream, header.data(), kFrameHeaderBytes)) return false;
  return payload.empty() ||
         streamWriteAll(stream, payload.data(), static_cast<uint32_t>(payload.size()));
}

std::optional<std::vector<uint8_t>> receiveFrame(TlsStream& stream, FrameWord& kind,
                                                 int32_t timeoutMs, uint32_t maxLength,
                                                 int32_t payloadWaitMs) {
  uint8_t header[kFrameHeaderBytes];
  if (!streamReadExact(stream, header, kFrameHeaderBytes, timeoutMs)) return std::nullopt;
  std::memcpy(kind.data(), header, kWordBytes);
  uint32_t offset = kWordBytes;
  uint32_t length = *readU32(header, offset);
  if (length > maxLength) {
    closeStream(stream);
    return std::nullopt;
  }

  std::vector<uint8_t> payload(std::min(length, kEagerPayloadBytes));
  uint32_t have = 0;
  while (have < length) {
    if (have == payload.size())
      payload.resize(std::min<uint64_t>(length, uint64_t{have} * 2));
    uint32_t piece = static_cast<uint32_t>(payload.size()) - have;
    if (!streamReadExact(stream, payload.data() + have, piece, payloadWaitMs)) {
      closeStream(stream);
      return std::nullopt;
    }
    have += piece;
  }
  return payload;
}

}  // namespace ot
