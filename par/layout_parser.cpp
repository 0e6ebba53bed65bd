/*
 * Reads a GPU version's header line into a HeaderWalk. Walker keeps one position in the line; run
 * tries every token pattern there in a fixed order, consumes the first match along with its
 * numbers, or else steps one byte on, until the line ends or a token sets a rejection. Tokens that
 * refer to an array by id (whole=, fp=, fpr=) or to a global by name (gfp=) only touch entries
 * declared earlier on the line. Array, global, reduction and arr tokens stop matching once their
 * slots are full.
 */
#include "par/layout_parser.h"

#include <algorithm>
#include <cstring>

#include "par/decimal.h"
#include "par/layout_reasons.h"

namespace ot {

namespace {

// `pattern` stands at the start of `text`; "." matches any byte.
bool matches(std::string_view text, std::string_view pattern) {
  // A '.' in the pattern matches any byte, so "ab.=" accepts both "abc=" and "abz="; a text
  // shorter than the pattern never matches.
  if (text.size() < pattern.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] != '.' && pattern[k] != text[k]) return false;
  }
  return true;
}

class Walker {
 public:
  Walker(ParChunk& block, std::string_view line) : block_(block), line_(line) {}

  HeaderWalk run() {
    while (pos_ < line_.size() && !walk_.rejection) {
      // An unmatched byte is skipped, and a matched token advances by its non-empty pattern, so
      // the loop always ends.
      if (!takeToken()) ++pos_;
    }
    return walk_;
  }

 private:
  // Tries the tokens in their fixed order at the current position; true when
  // one matched and was consumed.
  bool takeToken() {
    std::string_view rest = line_.substr(pos_);
    ParLayout& l = walk_.layout;
    // take consumes only the pattern; each branch then reads its own numbers from pos_.
    auto take = [&](std::string_view pattern) {
      if (!matches(rest, pattern)) return false;
      pos_ += pattern.size();
      return true;
    };
    // A number above INT64_MAX becomes negative in the cast, and buildLayout rejects that as
    // having no header.
    if (take("si..=")) {
      l.argsSize = static_cast<int64_t>(number());
    } else if (l.arrayCount < kParLayoutSlots && take("bu.=")) {
      arrayToken();
    } else if (take("whole=")) {
      int64_t id = static_cast<int64_t>(number());
      // Every array declared with that id so far is marked.
      for (uint32_t a = 0; a < l.arrayCount; ++a) {
        if (l.arrayId[a] == id) l.arrayWhole[a] = true;
      }
    } else if (l.globalCount < kParLayoutSlots && take("gl..=")) {
      globalToken();
    } else if (take("fpr=")) {
      rowFootprintToken();
    } else if (take("fp=")) {
      int64_t id = static_cast<int64_t>(number());
      // The footprint is read even when no array has the id, so the walk still moves past it.
      Footprint f = footprint();
      for (uint32_t a = 0; a < l.arrayCount; ++a) {
        if (l.arrayId[a] != id) continue;
        l.arrayHasFootprint[a] = true;
        l.arrayStride[a] = f.stride;
        l.arrayBegin[a] = f.begin;
        l.arrayEnd[a] = f.end;
      }
    } else if (take("gfp=")) {
      std::string_view name = globalNameHere();
      Footprint f = footprint();
      for (uint32_t g = 0; g < l.globalCount; ++g) {
        if (l.globalName[g] != name) continue;
        l.globalHasFootprint[g] = true;
        l.globalStride[g] = f.stride;
        l.globalBegin[g] = f.begin;
        l.globalEnd[g] = f.end;
      }
    } else if (take("byval")) {
      l.byval = true;
    } else if (take("devlast")) {
      l.devlast = true;
    } else if (take(" goff")) {
      l.goff = true;
    } else if (take("devred")) {
      l.devred = true;
    } else if (l.reductionCount < kParLayoutSlots && take("re.=")) {
      // The token holds an offset, one separator byte and a size. The stride defaults to the size
      // and is replaced only when the next byte is ':'.
      uint32_t r = l.reductionCount++;
      l.reductionOffset[r] = static_cast<int64_t>(number());
      skip();
      l.reductionSize[r] = static_cast<int64_t>(number());
      l.reductionStride[r] = l.reductionSize[r];
      if (pos_ < line_.size() && line_[pos_] == ':') {
        skip();
        l.reductionStride[r] = static_cast<int64_t>(number());
      }
    } else if (l.arrCount < kParLayoutSlots && take(" arr=")) {
      uint32_t r = l.arrCount++;
      l.arrFirst[r] = static_cast<int64_t>(number());
      skip();
      l.arrSecond[r] = static_cast<int64_t>(number());
      skip();
      // Any non-zero third number sets arrFlag for the whole layout.
      if (number() != 0) l.arrFlag = true;
    } else if (take(" pairs=")) {
      l.pairs = true;  // the digit itself is read by pairsParity
    } else if (take("ops=")) {
      l.ops = static_cast<int64_t>(number());
    } else if (take("merge=")) {
      // The value is a comma list of bit numbers: "0,3" gives mask 9, and numbers of 32 or more
      // set nothing.
      for (;;) {
        uint64_t bit = number();
        if (bit < 32) l.mergeMask |= uint32_t{1} << bit;
        if (pos_ >= line_.size() || line_[pos_] != ',') break;
        skip();
      }
    } else if (take("loop")) {
      l.loop = true;
    } else {
      return false;
    }
    return true;
  }

  void arrayToken() {
    ParLayout& l = walk_.layout;
    // The size and read-only flag come from the block by the id's low 32 bits; sizeArray may
    // change the size later.
    uint32_t a = l.arrayCount++;
    l.arrayPtrOffset[a] = static_cast<int64_t>(number());
    skip();
    uint64_t id = number();
    skip();
    l.arrayElemSize[a] = static_cast<int64_t>(number());
    l.arrayId[a] = static_cast<int64_t>(id);
    l.arrayBytes[a] = block_.arrayBytes(static_cast<uint32_t>(id));
    l.arrayReadOnly[a] = block_.arrayReadOnly(static_cast<uint32_t>(id));
  }

  void globalToken() {
    ParLayout& l = walk_.layout;
    uint32_t g = l.globalCount++;
    std::string_view name = globalNameHere();
    skip();
    l.globalElemSize[g] = static_cast<int64_t>(number());
    // Only the stored name is cut; the block is asked with the whole name.
    l.globalName[g] = std::string(name.substr(0, kParGlobalNameMax));
    l.globalAddress[g] = block_.globalAddress(name);
    l.globalBytes[g] = block_.globalBytes(name);
    // A rejection stops run at once, leaving this global counted but without its flags.
    if (l.globalAddress[g] == 0 || l.globalBytes[g] < 1) {
      walk_.rejection = kReasonGlobalNotLocated;
      return;
    }
    if (l.globalElemSize[g] < 1) {
      walk_.rejection = kReasonGlobalElementSize;
      return;
    }
    l.globalReadOnly[g] = block_.globalReadOnly(name);
    l.globalWriteOnly[g] = block_.globalWriteOnly(name);
  }

  // "fpr=id:P:Q": the row divisor and row length of array `id` are the
  // 32-bit values at bytes P and Q of the record.
  void rowFootprintToken() {
    ParLayout& l = walk_.layout;
    int64_t id = static_cast<int64_t>(number());
    skip();
    uint64_t divisorAt = number();
    skip();
    uint64_t elementsAt = number();
    bool named = false;
    // An id with no declared array adds no reach and reads nothing.
    for (uint32_t a = 0; a < l.arrayCount; ++a) named = named || l.arrayId[a] == id;
    if (!named) return;
    uint64_t reach = 0;
    // Each read is 4 bytes, so P 8 and Q 12 reach byte 16; an overflowing sum saturates.
    if (__builtin_add_overflow(std::max(divisorAt, elementsAt), uint64_t{4}, &reach)) {
      reach = UINT64_MAX;
    }
    walk_.recordReach = std::max(walk_.recordReach, reach);
    int64_t recordBytes = block_.argsBytes();
    // Past the block's real record nothing is read, but buildLayout still rejects the layout
    // through recordReach.
    if (recordBytes < 0 || reach > static_cast<uint64_t>(recordBytes)) return;  // rejected later
    const uint8_t* record = block_.argsBase();
    uint32_t divisor = 0;
    uint32_t elements = 0;
    // memcpy reads at any offset without alignment needs, in host byte order.
    std::memcpy(&divisor, record + divisorAt, sizeof divisor);
    std::memcpy(&elements, record + elementsAt, sizeof elements);
    for (uint32_t a = 0; a < l.arrayCount; ++a) {
      if (l.arrayId[a] != id) continue;
      l.arrayRowDivisor[a] = divisor;
      l.arrayRowElements[a] = elements;
    }
  }

  // A global's name: the bytes up to ":" or the line's end, at most 127.
  std::string_view globalNameHere() {
    // When there is no ':', find returns npos and substr keeps all of rest. pos_ stops on the ':'
    // for the caller to skip.
    std::string_view rest = line_.substr(pos_, 127);
    std::string_view name = rest.substr(0, rest.find(':'));
    pos_ += name.size();
    return name;
  }

  struct Footprint {
    int64_t stride, begin, end;
  };
  // ":stride:begin:end", each separator one byte of any value.
  Footprint footprint() {
    Footprint f;
    skip();
    f.stride = signedNumber();
    skip();
    f.begin = signedNumber();
    skip();
    f.end = signedNumber();
    return f;
  }

  uint64_t number() { return parseDecimal(line_, pos_); }
  int64_t signedNumber() { return parseSignedDecimal(line_, pos_); }
  // A separator: one byte, whatever it holds, but never past the line.
  void skip() { pos_ = std::min(pos_ + 1, line_.size()); }

  ParChunk& block_;
  std::string_view line_;
  size_t pos_ = 0;
  HeaderWalk walk_;
};

}  // namespace

HeaderWalk walkHeaderLine(ParChunk& block, std::string_view line) {
  return Walker(block, line).run();
}

}  // namespace ot
