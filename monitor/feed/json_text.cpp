#include "monitor/feed/json_text.h"

#include <charconv>

namespace ot {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence that starts at text[at]
// (lead byte >= 0x80), or, when it is ill-formed, minus the length of its
// maximal subpart (at least 1): the bytes that one U+FFFD stands for.
// The ranges are those of RFC 3629's grammar.
int sequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  int length;
  uint8_t low = 0x80;   // range of the second byte
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;  // a continuation byte, C0, C1 or F5..FF alone
  }
  for (int i = 1; i < length; ++i) {
    if (at + i >= text.size()) return -i;
    const uint8_t next = byte(at + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) return -i;
  }
  return length;
}

}  // namespace

void appendJsonString(std::string& out, std::optional<std::string_view> text) {
  out += '"';
  if (text) {
    const std::string_view t = *text;
    size_t at = 0;
    while (at < t.size()) {
      // A run of bytes that go out as they are.
      size_t end = at;
      while (end < t.size()) {
        const auto b = static_cast<uint8_t>(t[end]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++end;
      }
      out.append(t, at, end - at);
      at = end;
      if (at == t.size()) break;
      const auto b = static_cast<uint8_t>(t[at]);
      if (b < 0x20) {
        ++at;
      } else if (b == '"' || b == '\\') {
        out += '\\';
        out += t[at++];
      } else {
        const int length = sequenceLength(t, at);
        if (length > 0) {
          out.append(t, at, static_cast<size_t>(length));
          at += static_cast<size_t>(length);
        } else {
          out += kReplacement;
          at += static_cast<size_t>(-length);
        }
      }
    }
  }
  out += '"';
}

void appendCount(std::string& out, const Map<Number>& counts, std::string_view name, size_t position) {
  // Keys are unique, so an entry found at the position is the name's one.
  const Number* stored = nullptr;
  if (position < counts.size() && (counts.begin() + static_cast<ptrdiff_t>(position))->first == name) {
    stored = &(counts.begin() + static_cast<ptrdiff_t>(position))->second;
  } else {
    stored = mapGet(counts, name);
  }
  appendInteger(out, stored ? stored->integerValue() : 0);
}

void appendInteger(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void appendUnsigned(std::string& out, uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace ot
