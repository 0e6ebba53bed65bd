// The payloads of a block's exchanges on the control link: HOLDS and its
// ANSWER, PREPARE, NEED, DATA and the ANSWER after it (FINISH has no
// fields). Readers give views into the payload, which must outlive them.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/array_entries.h"
#include "protocol/byte_view.h"
#include "protocol/catalogue.h"

namespace ot {

// HOLDS: BLOCK, a block description with the source and without the record.
std::vector<uint8_t> holdsPayload(ByteView blockDescription);
// BLOCK of a HOLDS or PREPARE; none when absent (the daemon closes the link).
std::optional<ByteView> readBlockField(ByteView payload);

struct Answer {
  uint8_t taken = 0;    // a Taken code as it came (any byte may)
  uint64_t needMb = 0;  // with TAKEN 3: the last short worker's need and free memory, MB
  uint64_t freeMb = 0;
};

// TAKEN, then NEEDMB and FREEMB only for TAKEN 3.
std::vector<uint8_t> answerPayload(const Answer& answer);
Answer readAnswer(ByteView payload);

struct Prepare {
  std::optional<ByteView> block;   // a block description with the record
  uint64_t sourceHash = 0;         // SRCHASH; 0 = none
  uint64_t tileItems = 0;          // TILE
  uint64_t items = 0;              // N
  std::optional<ByteView> hashes;  // HashEntry records; none = no entries
};

// BLOCK, SRCHASH, TILE, N, HASHES (an absent block or hashes left out).
std::vector<uint8_t> preparePayload(const Prepare& prepare);
Prepare readPrepare(ByteView payload);

// NEED: LIST of the entries, at most 32 (the caller keeps to that).
std::vector<uint8_t> needPayload(std::span<const NeedEntry> entries);
// Every whole NeedEntry of LIST, in order; none present gives none.
std::vector<NeedEntry> readNeedList(ByteView payload);

// DATA: ARRAYS, one DataEntry per NEED entry, in NEED's order.
std::vector<uint8_t> dataPayload(std::span<const DataEntry> entries);
// ARRAYS of a DATA; none when absent.
std::optional<ByteView> readDataArrays(ByteView payload);

}  // namespace ot
