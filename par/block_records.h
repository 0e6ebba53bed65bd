// The per-block record table: one record per block name, in order of first
// use, holding the block's serial flag. Process-wide; callable from any
// thread (a mutex guards the table).
#pragma once

#include <cstdint>
#include <string_view>

namespace ot {

class ParChunk;

inline constexpr uint32_t kMaxBlockRecords = 64;

// The index of the name's record, made at the end when the name is new and
// fewer than kMaxBlockRecords exist; once the table is full every new name
// gets the last index.
uint32_t blockRecordIndex(std::string_view name);

// Whether the chunk's block must run on one thread. Nothing in this system
// marks a block serial, so the answer is false for every block.
bool blockRunsSerially(const ParChunk& chunk);

}  // namespace ot
