// The pieces of the feed's JSON text. Strings come from the network (trace
// names, a daemon's IDENT), so they are written as valid UTF-8 whatever
// their bytes: a browser fails a WebSocket whose text frame is not UTF-8,
// and a name once stored stays in every snapshot. Pure functions on the
// caller's text; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/base/number.h"
#include "runtime/base/ordered_map.h"

namespace ot {

// A double quote, the text's bytes, a double quote. A double quote or a
// backslash gets a backslash before it, a byte below 0x20 is left out, and
// every well-formed UTF-8 sequence is copied as it is; each ill-formed one
// (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, a sequence cut short: its maximal subpart) becomes U+FFFD.
// No text writes "".
void appendJsonString(std::string& out, std::optional<std::string_view> text);

// The most bytes appendJsonString writes for a text of that many bytes: a
// byte becomes at most three (one U+FFFD), and the two quotes.
constexpr size_t jsonStringBound(size_t bytes) { return 3 * bytes + 2; }

// appendJsonString's bytes for text written at to, which has room for
// jsonStringBound(text.size()) of them; returns the end of what it wrote.
char* writeJsonString(char* to, std::string_view text);

// The count stored under name as a signed 64-bit integer (a floating value
// truncated, saturating, not-a-number 0); 0 when there is no entry.
// position is where the entry usually stands (a program's counts are set
// in the order its workers were named): looked at first, before the index.
int64_t countOf(const Map<Number>& counts, std::string_view name, size_t position = 0);

// ASCII decimal, "-" before a negative value.
void appendInteger(std::string& out, int64_t value);
void appendUnsigned(std::string& out, uint64_t value);

}  // namespace ot
