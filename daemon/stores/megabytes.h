// Megabyte figures the daemon is given as text: the -cache option,
// OTD_VRAM_FREE_MB and OTD_TEST_SOURCE_STORE_MB. Each is the number its
// decimal digits form in order, every other byte skipped ("2g" is 2, "2x5"
// is 25), and a megabyte is 2^20 bytes. Both conversions stop at INT64_MAX
// instead of wrapping, so a long run of digits can neither turn the cache
// off nor make free memory negative. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ot {

int64_t megabytesFromDigits(std::string_view text);
int64_t bytesFromMegabytes(int64_t megabytes);

}  // namespace ot
