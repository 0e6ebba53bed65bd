// The machine's physical memory, as the daemon reports it in its greeting.
// Reads /proc/meminfo on each call; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ot {

// Total and available physical memory in bytes; both 0 when the system does
// not tell.
void systemMemory(uint64_t& totalOut, uint64_t& freeOut);

// The MemTotal and MemAvailable figures of a /proc/meminfo text, in bytes;
// false (both 0) unless the text holds both.
bool parseMeminfo(std::string_view text, uint64_t& totalOut, uint64_t& freeOut);

}  // namespace ot
