#include "monitor/feed/json_text.h"

#include <charconv>
#include <cstring>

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

// Whether any of the eight bytes in word is one that cannot go out as it
// is: below 0x20, 0x80 and above, a double quote or a backslash. The
// byte-wise tests on a whole word each find a byte exactly when the word
// has no byte of 0x80 or above, which the first test catches.
bool holdsSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const auto hasZeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) | hasZeroByte(word ^ (kOnes * '"')) |
          hasZeroByte(word ^ (kOnes * '\\'))) != 0;
}

// The end of the run of bytes from at on that go out as they are.
size_t plainRunEnd(std::string_view t, size_t at) {
  size_t end = at;
  for (; end + 8 <= t.size(); end += 8) {
    uint64_t word;
    std::memcpy(&word, t.data() + end, 8);
    if (holdsSpecialByte(word)) break;
  }
  while (end < t.size()) {
    const auto b = static_cast<uint8_t>(t[end]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    ++end;
  }
  return end;
}

}  // namespace

char* writeJsonString(char* to, std::string_view text) {
  const auto put = [&to](const char* bytes, size_t count) {
    std::memcpy(to, bytes, count);
    to += count;
  };
  *to++ = '"';
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = plainRunEnd(text, at);
    put(text.data() + at, end - at);
    at = end;
    if (at == text.size()) break;
    const auto b = static_cast<uint8_t>(text[at]);
    if (b < 0x20) {
      ++at;
    } else if (b == '"' || b == '\\') {
      *to++ = '\\';
      *to++ = text[at++];
    } else {
      const int length = sequenceLength(text, at);
      if (length > 0) {
        put(text.data() + at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
      } else {
        put(kReplacement.data(), kReplacement.size());
        at += static_cast<size_t>(-length);
      }
    }
  }
  *to++ = '"';
  return to;
}

void appendJsonString(std::string& out, std::optional<std::string_view> text) {
  const std::string_view t = text.value_or(std::string_view());
  const size_t at = out.size();
  out.resize(at + jsonStringBound(t.size()));
  out.resize(static_cast<size_t>(writeJsonString(out.data() + at, t) - out.data()));
}

int64_t countOf(const Map<Number>& counts, std::string_view name, size_t position) {
  // Keys are unique, so an entry found at the position is the name's one.
  const Number* stored = nullptr;
  if (position < counts.size()) {
    const auto& entry = *(counts.begin() + static_cast<ptrdiff_t>(position));
    if (entry.first == name) stored = &entry.second;
  }
  if (!stored) stored = mapGet(counts, name);
  return stored ? stored->integerValue() : 0;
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
