// TILE on the control link and DONE on the results link: the fields around
// a tile's slice records and results (the records themselves are the tile
// records' codec). Readers give views into the payload. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/catalogue.h"

namespace ot {

struct Tile {
  int64_t index = 0;
  int64_t lo = 0;  // items [lo, hi)
  int64_t hi = 0;
  std::optional<std::span<const uint8_t>> slices;  // the daemon closes the link without it
};

// INDEX, LO, HI, SLICES (always written, empty when none is sliced).
std::vector<uint8_t> tilePayload(int64_t index, int64_t lo, int64_t hi,
                                 std::span<const uint8_t> slices);
// The same payload with its slice records written in place rather than
// copied in: beginTile gives INDEX, LO, HI and the head of SLICES, with room
// reserved for slicesBytes of records; the caller appends the records;
// finishTile sets SLICES' length to what was appended (below 2^32: the
// caller's to keep).
std::vector<uint8_t> beginTile(int64_t index, int64_t lo, int64_t hi, size_t slicesBytes);
void finishTile(std::vector<uint8_t>& data);
Tile readTile(std::span<const uint8_t> payload);

// The same TILE built in place, record by record, so that a present slice's
// bytes are copied once, straight into the payload that goes on the wire.
// One thread builds one payload.
class TilePayloadWriter {
 public:
  // reserveBytes: what the records will take, to grow the payload once.
  TilePayloadWriter(int64_t index, int64_t lo, int64_t hi, size_t reserveBytes = 0);

  void appendHeld(uint64_t offset, uint64_t length, uint64_t hash);
  // The caller keeps the bytes below 2^32.
  void appendPresent(uint64_t offset, uint64_t hash, std::span<const uint8_t> bytes);

  // The payload with SLICES's length written in; none when the records
  // outgrew a field's 32-bit length. The writer is spent.
  std::optional<std::vector<uint8_t>> finish();

 private:
  std::vector<uint8_t> data_;
};

// A DONE body: INDEX, then REFUSED, MISS, or the result fields.
std::vector<uint8_t> doneRefusedPayload(int64_t index);
std::vector<uint8_t> doneMissPayload(int64_t index);

// The reduction partials of a result, for layouts with reductions.
struct DoneParts {
  std::span<const uint8_t> parts;  // PARTS, as the worker left them
  uint64_t partSets = 0;           // NBACK
};
// INDEX, SLICES, then PARTS and NBACK when given, then KERNELUS.
std::vector<uint8_t> doneResultPayload(int64_t index, std::span<const uint8_t> slices,
                                       const std::optional<DoneParts>& parts,
                                       uint64_t kernelMicros);

// The same payload with its slice records written in place rather than
// copied in: beginDoneResult gives INDEX and the head of SLICES, with room
// reserved for slicesBytes of records and partsBytes of PARTS after them;
// the caller appends the records; finishDoneResult sets SLICES' length to
// what was appended (below 2^32: the caller's to keep) and adds the rest.
// Written into `into` (emptied first), so a body kept from an earlier tile
// is written again rather than fresh memory.
std::vector<uint8_t> beginDoneResult(int64_t index, size_t slicesBytes, size_t partsBytes = 0,
                                     std::vector<uint8_t> into = {});
void finishDoneResult(std::vector<uint8_t>& data, const std::optional<DoneParts>& parts,
                      uint64_t kernelMicros);

struct Done {
  int64_t index = -1;
  uint8_t refused = 0;
  uint8_t miss = 0;
  std::optional<std::span<const uint8_t>> slices;
  std::optional<std::span<const uint8_t>> parts;
  uint64_t partSets = 0;
  uint64_t kernelMicros = 0;
};
Done readDone(std::span<const uint8_t> payload);

}  // namespace ot
