// The frames a feed client sends, read as they come without waiting: the
// feed reads them only to learn which of its pings a client has answered
// (and whether it closed). Layout as in frame.h; a client masks its frames,
// an unmasked one is taken as well. A frame longer than kClientFrameMax
// fails the reader, so a client cannot make the feed hold much for it. One
// thread, the feed's, drives a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ot {

inline constexpr uint64_t kClientFrameMax = 4096;

struct ClientFrame {
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;  // unmasked
};

class ClientFrameReader {
 public:
  void add(const uint8_t* bytes, size_t n);
  // The next whole frame; none while it is not whole, or once failed.
  std::optional<ClientFrame> next();
  bool failed() const { return failed_; }

 private:
  std::vector<uint8_t> held_;
  size_t taken_ = 0;  // bytes at the front of held_ of frames already returned
  bool failed_ = false;
};

}  // namespace ot
