/*
 * Builds and reads the TILE and DONE payloads as runs of named fields. Writers put INDEX, and for
 * TILE also LO and HI, ahead of SLICES so its records begin at a fixed offset; beginSlices leaves
 * SLICES' 4-byte length at zero and finishSlices patches it once the records are in, so records
 * can be appended straight into the buffer by TilePayloadWriter or between the begin and finish
 * calls. The order is begin, append records, finish, and a DONE result's PARTS, NBACK and KERNELUS
 * come only after the patch. Readers look each field up by name, with a fallback for absent
 * numbers and an empty optional for an absent blob.
 */
#include "protocol/tile_messages.h"

#include "protocol/byte_view.h"
#include "protocol/tile_records.h"

namespace ot {

namespace {

// The signed index is stored as its 64-bit two's-complement pattern; -2 goes out as
// 0xFFFFFFFFFFFFFFFE.
void appendIndex(std::vector<uint8_t>& data, int64_t index) {
  appendU64Field(data, kFieldIndex, static_cast<uint64_t>(index));
}

// With the 12-byte header of name and length, a 64-bit field is 20 bytes, so SLICES' records begin
// at 72 in a TILE and at 32 in a DONE.
constexpr size_t kU64FieldBytes = kFieldHeaderBytes + sizeof(uint64_t);
// Where the records of SLICES begin: after INDEX, LO and HI in a TILE, after
// INDEX in a DONE.
constexpr size_t kTileSlicesAt = 3 * kU64FieldBytes + kFieldHeaderBytes;
constexpr size_t kDoneSlicesAt = kU64FieldBytes + kFieldHeaderBytes;

// SLICES' head, its length set by finishSlices once the records are in.
void beginSlices(std::vector<uint8_t>& data) {
  // The zero length is a placeholder that finishSlices overwrites, so this must be the last field
  // before the records.
  appendFieldName(data, kFieldSlices);
  appendU32(data, 0);
}

// Counts every byte after recordsAt as records and writes that count little-endian into the
// kLengthBytes just before recordsAt; it must run before any later field is appended, or that
// field would be counted too. A TILE of 72 + 57 bytes gets length 57.
void finishSlices(std::vector<uint8_t>& data, size_t recordsAt) {
  const auto length = static_cast<uint32_t>(data.size() - recordsAt);
  for (size_t i = 0; i < kLengthBytes; ++i) {
    data[recordsAt - kLengthBytes + i] = static_cast<uint8_t>(length >> (8 * i));
  }
}

// The fallback goes through uint64_t and back, so a negative default such as -1 survives when the
// field is absent.
int64_t signedField(std::span<const uint8_t> payload, std::string_view name, int64_t fallback) {
  return static_cast<int64_t>(fieldU64(payload, name, static_cast<uint64_t>(fallback)));
}

}  // namespace

std::vector<uint8_t> tilePayload(int64_t index, int64_t lo, int64_t hi,
                                 std::span<const uint8_t> slices) {
  // Reserves room for the slices, copies them in, then patches SLICES' length.
  std::vector<uint8_t> data = beginTile(index, lo, hi, slices.size());
  data.insert(data.end(), slices.begin(), slices.end());
  finishTile(data);
  return data;
}

std::vector<uint8_t> beginTile(int64_t index, int64_t lo, int64_t hi, size_t slicesBytes) {
  std::vector<uint8_t> data;
  // Reserving the records' size up front lets the appended records fit without reallocating.
  data.reserve(kTileSlicesAt + slicesBytes);
  appendIndex(data, index);
  appendU64Field(data, kFieldLo, static_cast<uint64_t>(lo));
  appendU64Field(data, kFieldHi, static_cast<uint64_t>(hi));
  beginSlices(data);
  return data;
}

void finishTile(std::vector<uint8_t>& data) { finishSlices(data, kTileSlicesAt); }

Tile readTile(std::span<const uint8_t> payload) {
  Tile tile;
  // Absent numbers read as 0; slices is empty only when SLICES is missing, and present but empty
  // when its length is 0.
  tile.index = signedField(payload, kFieldIndex, 0);
  tile.lo = signedField(payload, kFieldLo, 0);
  tile.hi = signedField(payload, kFieldHi, 0);
  tile.slices = findField(payload, kFieldSlices);
  return tile;
}

// reserveBytes only sizes the reservation; records are appended afterwards through appendHeld and
// appendPresent.
TilePayloadWriter::TilePayloadWriter(int64_t index, int64_t lo, int64_t hi, size_t reserveBytes)
    : data_(beginTile(index, lo, hi, reserveBytes)) {}

void TilePayloadWriter::appendHeld(uint64_t offset, uint64_t length, uint64_t hash) {
  appendHeldSlice(data_, offset, length, hash);
}

void TilePayloadWriter::appendPresent(uint64_t offset, uint64_t hash,
                                      std::span<const uint8_t> bytes) {
  appendPresentSlice(data_, offset, hash, bytes);
}

// Records beyond kPayloadBytesMax give nullopt and leave the length unpatched; otherwise the
// buffer is patched and moved out, so the writer's buffer is spent after this call.
std::optional<std::vector<uint8_t>> TilePayloadWriter::finish() {
  if (data_.size() - kTileSlicesAt > kPayloadBytesMax) return std::nullopt;
  finishTile(data_);
  return std::move(data_);
}

std::vector<uint8_t> doneRefusedPayload(int64_t index) {
  std::vector<uint8_t> data;
  appendIndex(data, index);
  appendByteField(data, kFieldRefused, 1);
  return data;
}

std::vector<uint8_t> doneMissPayload(int64_t index) {
  std::vector<uint8_t> data;
  appendIndex(data, index);
  appendByteField(data, kFieldMiss, 1);
  return data;
}

std::vector<uint8_t> doneResultPayload(int64_t index, std::span<const uint8_t> slices,
                                       const std::optional<DoneParts>& parts,
                                       uint64_t kernelMicros) {
  // Only the size of the parts bytes is passed on, to size the reservation.
  std::vector<uint8_t> data =
      beginDoneResult(index, slices.size(), parts ? parts->parts.size() : 0);
  data.insert(data.end(), slices.begin(), slices.end());
  finishDoneResult(data, parts, kernelMicros);
  return data;
}

std::vector<uint8_t> beginDoneResult(int64_t index, size_t slicesBytes, size_t partsBytes,
                                     std::vector<uint8_t> into) {
  // The records, then PARTS, NBACK and KERNELUS.
  std::vector<uint8_t> data = std::move(into);
  // into's contents are dropped but its capacity is kept, so a caller can reuse one buffer across
  // results.
  data.clear();
  data.reserve(kDoneSlicesAt + slicesBytes + kFieldHeaderBytes + partsBytes + 2 * kU64FieldBytes);
  appendIndex(data, index);
  beginSlices(data);
  return data;
}

// SLICES' length is patched before PARTS, NBACK and KERNELUS follow; NBACK is written only along
// with PARTS.
void finishDoneResult(std::vector<uint8_t>& data, const std::optional<DoneParts>& parts,
                      uint64_t kernelMicros) {
  finishSlices(data, kDoneSlicesAt);
  if (parts) {
    appendBytesField(data, kFieldParts, parts->parts);
    appendU64Field(data, kFieldPartSets, parts->partSets);
  }
  appendU64Field(data, kFieldKernelMicros, kernelMicros);
}

Done readDone(std::span<const uint8_t> payload) {
  Done done;
  // INDEX defaults to -1 here, unlike TILE's 0; REFUSED and MISS default to 0.
  done.index = signedField(payload, kFieldIndex, -1);
  done.refused = fieldByte(payload, kFieldRefused, 0);
  done.miss = fieldByte(payload, kFieldMiss, 0);
  done.slices = findField(payload, kFieldSlices);
  done.parts = findField(payload, kFieldParts);
  done.partSets = fieldU64(payload, kFieldPartSets, 0);
  done.kernelMicros = fieldU64(payload, kFieldKernelMicros, 0);
  return done;
}

}  // namespace ot
