// Decimal numbers inside header lines of kernel source texts, read without
// overflow checks (an unsigned value wraps). Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ot {

// Decimal digits from `position` on, moving it past them (no digit: 0, the
// position unchanged). A position at or past the end reads no digit.
uint64_t parseDecimal(std::string_view text, size_t& position);

// The same after an optional "-", which negates the value.
int64_t parseSignedDecimal(std::string_view text, size_t& position);

}  // namespace ot
