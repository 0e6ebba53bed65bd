#include "monitor/websocket/client_frames.h"

namespace ot {

void ClientFrameReader::add(const uint8_t* bytes, size_t n) {
  if (!failed_) held_.insert(held_.end(), bytes, bytes + n);
}

std::optional<ClientFrame> ClientFrameReader::next() {
  if (failed_ || held_.size() < 2) return std::nullopt;
  const bool masked = (held_[1] & 0x80) != 0;
  uint64_t length = held_[1] & 0x7F;
  size_t at = 2;
  const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (held_.size() < at + extra) return std::nullopt;
  if (extra > 0) {
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = length << 8 | held_[at + i];
    at += extra;
  }
  if (length > kClientFrameMax) {
    failed_ = true;
    held_.clear();
    return std::nullopt;
  }
  const size_t keyAt = at;
  if (masked) at += 4;
  if (held_.size() < at + length) return std::nullopt;
  ClientFrame frame{static_cast<uint8_t>(held_[0] & 0x0F), {held_.begin() + at, held_.begin() + at + length}};
  if (masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= held_[keyAt + i % 4];
  }
  held_.erase(held_.begin(), held_.begin() + at + length);
  return frame;
}

}  // namespace ot
