// libFuzzer target over the daemon's block description decoder, as HOLDS and
// PREPARE feed it from the network: the description is parsed with each
// switch setting and, when it is taken, rebuilt into a ParRemoteChunk whose
// record, copies and queries must agree with what was described; every
// layout built over it from its own source must reach only its record and
// copies (checked from the record itself, not through the chunk's own
// check), and writes at offsets taken from the input must stay inside the
// copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "daemon/blocks/remote_chunk.h"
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

// [offset, offset + width) lies inside `size` bytes.
bool within(int64_t offset, int64_t width, uint64_t size) {
  return offset >= 0 && width >= 0 && static_cast<uint64_t>(offset) <= size &&
         static_cast<uint64_t>(width) <= size - static_cast<uint64_t>(offset);
}

// What a GPU worker reaches through a layout, found from the record and the
// copies themselves: every array address in the record is one of the copies
// and the array fits it, every global is a buffer copy that it fits, and
// every record field lies inside the record.
void checkLayoutStaysInside(ot::ParRemoteChunk& chunk, const ot::ParLayout& layout) {
  const auto recordBytes = static_cast<uint64_t>(chunk.argsBytes());
  check(within(0, layout.argsSize, recordBytes));
  for (uint32_t a = 0; a < layout.arrayCount; ++a) {
    check(within(layout.arrayPtrOffset[a], 8, recordBytes));
    check(layout.arrayElemSize[a] >= 1);
    uint64_t address;
    std::memcpy(&address, chunk.argsBase() + layout.arrayPtrOffset[a], sizeof address);
    bool fits = false;
    for (const auto& copy : chunk.arrays()) {
      fits = fits || (address == reinterpret_cast<uint64_t>(copy.bytes.data()) &&
                      within(0, layout.arrayBytes[a], copy.size));
    }
    check(fits);
  }
  for (uint32_t r = 0; r < layout.reductionCount; ++r) {
    check(within(layout.reductionOffset[r], layout.reductionSize[r], recordBytes));
  }
  for (uint32_t g = 0; g < layout.globalCount; ++g) {
    bool fits = false;
    for (const auto& copy : chunk.buffers()) {
      fits = fits || (layout.globalAddress[g] == reinterpret_cast<uint64_t>(copy.bytes.data()) &&
                      within(0, layout.globalBytes[g], copy.size));
    }
    check(fits);
  }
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
  // The layouts of the chunk's own sections, over one item, over the
  // seeds' 1024 and over a count the input chooses.
  const int64_t chosen = input.empty() ? 4096 : int64_t{1} << (input[0] % 40);
  std::optional<ot::SourceView> section = chunk.sourceText();
  for (int k = 0; section && k < 4; ++k) {
    for (int64_t hi : {int64_t{1}, int64_t{1024}, chosen}) {
      auto layout = ot::buildLayout(chunk, *section, 0, hi, 0, hi);
      if (layout) checkLayoutStaysInside(chunk, *layout);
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
