// libFuzzer target: the field readers over arbitrary payloads. The first
// input byte picks a field name; the rest is the payload, copied to a
// buffer of its exact size so that any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "runtime/frame/frame_fields.h"

namespace {

constexpr std::string_view kNames[] = {"TOKEN", "SLICES", "KERNELUS", "A", "", "VRAMFREE1"};

void require(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::span<const uint8_t> part, const std::vector<uint8_t>& whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view name = kNames[data[0] % std::size(kNames)];
  std::vector<uint8_t> payload(data + 1, data + size);

  auto value = ot::findField(payload, name);
  if (value) {
    require(inside(*value, payload));
    require(ot::fieldText(payload, name)->size() == value->size());
    require(ot::fieldBytes(payload, name)->size() == value->size());
  } else {
    require(!ot::fieldText(payload, name) && !ot::fieldBytes(payload, name));
  }
  ot::fieldByte(payload, name, 0);
  ot::fieldU32(payload, name, 0);
  ot::fieldU64(payload, name, 0);

  // Walk the payload as a structured value, each read picked by the byte
  // at the offset, until a read refuses.
  if (payload.empty()) return 0;
  for (uint32_t offset = 0, step = 0; step < 256; ++step) {
    uint32_t before = offset;
    bool read = false;
    switch (payload[offset % payload.size()] % 4) {
      case 0: read = ot::readU32(payload, offset).has_value(); break;
      case 1: read = ot::readU64(payload, offset).has_value(); break;
      case 2: {
        auto blob = ot::readBlob(payload, offset);
        read = blob.has_value();
        if (blob) require(inside(*blob, payload));
        break;
      }
      default: read = ot::readTextBlob(payload, offset).has_value(); break;
    }
    require(offset <= payload.size());
    if (!read) {
      require(offset == before);
      break;
    }
    require(offset > before);
  }
  return 0;
}
