// libFuzzer target over the daemon's block description decoder, as HOLDS and
// PREPARE feed it from the network: the description is parsed with each
// switch setting and, when it is taken, rebuilt into a ParRemoteChunk whose
// record, copies and queries must agree with what was described; a layout
// built over it from its own source must stay inside it, and writes at
// offsets taken from the input must stay inside the copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "daemon/remote_chunk.h"
#include "par/kernel_source.h"
#include "par/layout.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// One store for the whole run, as the daemon has: its texts are never freed.
ot::KernelSourceStore& store() {
  static auto* instance = new ot::KernelSourceStore();
  return *instance;
}

void checkChunk(ot::ParRemoteChunk& chunk, std::span<const uint8_t> input) {
  for (const auto& array : chunk.arrays()) {
    check(array.bytes.size() == array.size + ot::kCopySpareBytes);
    check(uint64_t{array.pointerOffset} + 8 <= static_cast<uint64_t>(chunk.argsBytes()));
    uint64_t slot;
    std::memcpy(&slot, chunk.argsBase() + array.pointerOffset, sizeof slot);
    check(slot == reinterpret_cast<uint64_t>(array.bytes.data()));
  }
  for (const auto& buffer : chunk.buffers()) {
    check(buffer.bytes.size() == buffer.size + ot::kCopySpareBytes);
  }
  // Writes at offsets and lengths drawn from the input's last bytes.
  if (input.size() >= 9) {
    int64_t offset;
    std::memcpy(&offset, input.data() + input.size() - 9, sizeof offset);
    const size_t length = input.back();
    const uint8_t bytes[255] = {};
    for (int64_t index = -1; index <= 16; ++index) {
      ot::writeChunkBytes(chunk, index % 2 == 0, index, offset, std::span(bytes, length));
      ot::writeChunkBytes(chunk, index % 2 != 0, index, offset % 64, std::span(bytes, length));
    }
  }
  // The layouts of the chunk's own sections, over one item and over many.
  std::optional<ot::SourceView> section = chunk.sourceText();
  for (int k = 0; section && k < 4; ++k) {
    for (int64_t hi : {int64_t{1}, int64_t{4096}}) {
      auto layout = ot::buildLayout(chunk, *section, 0, hi, 0, hi);
      if (layout) check(chunk.acceptsLayout(*layout));
    }
    section = ot::nextSpirvSection(*section);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  const ot::BlockDescriptionLimits limits{uint64_t{64} << 20, 1u << 20};
  for (int switches = 0; switches < 4; ++switches) {
    ot::LinkSources link;
    uint32_t position = 0;
    auto chunk = ot::readBlockDescription(
        input, position, {(switches & 1) != 0, (switches & 2) != 0}, 0, store(), link, limits);
    if (!chunk) {
      check(position == 0 && !chunk.why().empty());
      continue;
    }
    check(position <= size);
    checkChunk(**chunk, input);
  }
  return 0;
}
