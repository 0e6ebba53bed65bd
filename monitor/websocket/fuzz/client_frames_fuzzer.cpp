// Drives the feed's reader of client frames with arbitrary bytes, given in
// pieces whose sizes the input's first byte chooses: every frame it yields
// must keep to the length limit, a failed reader yields nothing more, and
// the same bytes given whole yield the same frames.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "monitor/websocket/client_frames.h"

namespace {

std::vector<ot::ClientFrame> framesOf(const uint8_t* data, size_t size, size_t piece) {
  ot::ClientFrameReader reader;
  std::vector<ot::ClientFrame> frames;
  for (size_t at = 0; at < size; at += piece) {
    reader.add(data + at, std::min(piece, size - at));
    while (std::optional<ot::ClientFrame> frame = reader.next()) {
      if (frame->payload.size() > ot::kClientFrameMax || frame->opcode > 15) std::abort();
      frames.push_back(std::move(*frame));
    }
    if (reader.failed() && reader.next()) std::abort();
  }
  return frames;
}

bool same(const std::vector<ot::ClientFrame>& a, const std::vector<ot::ClientFrame>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].opcode != b[i].opcode || a[i].payload != b[i].payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  if (!same(framesOf(data + 1, size - 1, piece), framesOf(data + 1, size - 1, size))) std::abort();
  return 0;
}
