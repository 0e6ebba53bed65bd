#include "protocol/heartbeat.h"

#include "runtime/frame/frame_fields.h"

namespace ot {

std::vector<uint8_t> pingPayload(const Ping& ping) {
  std::vector<uint8_t> data;
  appendU64Field(data, kFieldSent, ping.sent);
  appendByteField(data, kFieldKind, ping.kind);
  if (ping.padBytes > 0) {
    appendFieldName(data, kFieldPad);
    appendU32(data, ping.padBytes);
    data.resize(data.size() + ping.padBytes, 0);
  }
  return data;
}

Ping readPing(std::span<const uint8_t> payload) {
  Ping ping;
  ping.sent = fieldU64(payload, kFieldSent, 0);
  ping.kind = fieldByte(payload, kFieldKind, 0);
  return ping;
}

std::vector<uint8_t> pongPayload(const Pong& pong) {
  std::vector<uint8_t> data;
  appendU64Field(data, kFieldSent, pong.sent);
  appendByteField(data, kFieldKind, pong.kind);
  appendByteField(data, kFieldAvailable, pong.available);
  appendU32Field(data, kFieldQueued, pong.queued);
  return data;
}

Pong readPong(std::span<const uint8_t> payload) {
  Pong pong;
  pong.sent = fieldU64(payload, kFieldSent, 0);
  pong.kind = fieldByte(payload, kFieldKind, 0);
  pong.available = fieldByte(payload, kFieldAvailable, 1);
  pong.queued = fieldU32(payload, kFieldQueued, 0);
  return pong;
}

}  // namespace ot
