/*
 * Parses unsigned and signed decimal integers starting at a position in a text, moving the
 * position past what was read.
 */
#include "par/decimal.h"

namespace ot {

uint64_t parseDecimal(std::string_view text, size_t& position) {
  uint64_t value = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[position] - '0');
    ++position;
  }
  return value;
}

int64_t parseSignedDecimal(std::string_view text, size_t& position) {
  // A "-" with no digits after it reads as 0, with the position left just past the sign.
  bool negative = position < text.size() && text[position] == '-';
  if (negative) ++position;
  uint64_t magnitude = parseDecimal(text, position);
  // Two's-complement negation in unsigned arithmetic: wraps, never overflows.
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

}  // namespace ot
