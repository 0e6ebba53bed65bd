// Which tile results a remote worker checks on the CPU: the process's verify
// mode (OT_PAR_VERIFY, read once), the sampling within a block, and the test
// that a block's source is exact enough for a byte-for-byte comparison.
// Pure functions, except verifyMode's one read; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "par/kernel_source.h"

namespace ot {

enum class VerifyMode {
  Off,      // "0": no result is checked
  Sampled,  // anything else, unset included: a block's 1st result and every 16th
  All,      // "all": every result
};

VerifyMode parseVerifyMode(std::string_view text);
// OT_PAR_VERIFY as it was at the first call; the same for the process's life.
VerifyMode verifyMode();

// Whether the result a block examines as its n-th (from 0) is checked: in
// sampled mode n = 0, 15, 31, 47, ... (the 1st, 16th, 32nd, 48th, ...).
bool verifiesResult(VerifyMode mode, int32_t n);

// The source's first section (up to its first zero byte) names none of
// "float", "half" and "double", inside words and comments too: its results
// can be compared byte for byte with the CPU's. False for no text.
bool isExactSource(SourceView text);

}  // namespace ot
