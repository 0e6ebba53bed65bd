#include "monitor/websocket/client_frames.h"

namespace ot {

void ClientFrameReader::add(const uint8_t* bytes, size_t n) {
  if (failed_) return;
  // What the frames already taken used goes in one move, not one per frame.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken_));
  taken_ = 0;
  held_.insert(held_.end(), bytes, bytes + n);
}

std::optional<ClientFrame> ClientFrameReader::next() {
  const size_t left = held_.size() - taken_;
  if (failed_ || left < 2) return std::nullopt;
  const uint8_t* head = held_.data() + taken_;
  const bool masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  size_t at = 2;
  const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (left < at + extra) return std::nullopt;
  if (extra > 0) {
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = length << 8 | head[at + i];
    at += extra;
  }
  if (length > kClientFrameMax) {
    failed_ = true;
    held_.clear();
    taken_ = 0;
    return std::nullopt;
  }
  const size_t keyAt = at;
  if (masked) at += 4;
  if (left < at + length) return std::nullopt;
  ClientFrame frame{static_cast<uint8_t>(head[0] & 0x0F), {head + at, head + at + length}};
  if (masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= head[keyAt + i % 4];
  }
  taken_ += at + length;
  return frame;
}

}  // namespace ot
