/*
 * Sizes every slice record first, so that a tile too large for one frame is refused before
 * anything is written or noted, then writes each record held or present, updating the HeldSlices
 * and counts in the same pass.
 */
#include "remote/tile_payload.h"

#include "protocol/tile_messages.h"
#include "protocol/tile_records.h"
#include "runtime/frame/frame_format.h"

namespace ot {

std::optional<std::vector<uint8_t>> buildTilePayload(
    const ParTile& tile, const InputSlices& slices, bool resending, HeldSlices& held,
    TileSendCounts& counts, const std::function<void(const HeldSliceKey&, uint64_t)>& onHeld) {
  uint64_t recordBytes = 0;
  for (uint32_t j = 0; j < slices.count; ++j) {
    recordBytes += kSliceRecordHeadBytes + kLengthBytes +
                   static_cast<uint64_t>(slices.at[j].key.byteLength);
  }
  if (recordBytes > kPayloadBytesMax) return std::nullopt;  // not one frame, however sent

  TilePayloadWriter payload(tile.index, tile.lo, tile.hi, static_cast<size_t>(recordBytes));
  for (uint32_t j = 0; j < slices.count; ++j) {
    const InputSlice& slice = slices.at[j];
    const uint64_t hash = tile.sliceHashes[j];
    const int64_t length = slice.key.byteLength;
    const auto offset = static_cast<uint64_t>(slice.key.byteOffset);
    // An empty slice always goes present with no bytes and is neither noted nor counted; a resend
    // writes every non-empty slice present again and notes it anew.
    if (length > 0 && !resending && held.holds(slice.key, hash)) {
      payload.appendHeld(offset, static_cast<uint64_t>(length), hash);
      counts.bytesNotSent += length;
      ++counts.slicesHeld;
      if (onHeld) onHeld(slice.key, hash);
      continue;
    }
    payload.appendPresent(offset, hash, {slice.bytes, static_cast<size_t>(length)});
    if (length > 0) {
      held.note(slice.key, hash);
      ++counts.slicesSent;
    }
  }
  return payload.finish();
}

}  // namespace ot
