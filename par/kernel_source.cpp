#include "par/kernel_source.h"

#include <algorithm>
#include <string>

#include "par/decimal.h"
#include "runtime/base/environment.h"

namespace ot {

namespace {

// The first multiple of 4 after offset z (a section's NUL): where the
// padding that follows a section ends.
constexpr size_t paddedAfter(size_t z) { return (z + 4) & ~size_t{3}; }

bool opensSection(SourceView text, size_t offset) {
  return offset <= text.size() && text.substr(offset).starts_with("//");
}

// The section that follows a text section: the next multiple of 4 after its
// NUL, when the bytes there begin "//".
std::optional<SourceView> nextTextSection(SourceView section) {
  size_t z = section.find('\0');
  if (z == SourceView::npos) return std::nullopt;
  size_t next = paddedAfter(z);
  if (!opensSection(section, next)) return std::nullopt;
  return section.substr(next);
}

struct WordRange {
  size_t offset;  // of the first word, from the section's start
  size_t count;
};

// Where a SPIR-V section's words lie: N from the last " spirv=" of the header
// line, after the padding that follows the NUL; none when N < 1 or the words
// do not fit inside the view.
std::optional<WordRange> spirvWordRange(SourceView section) {
  std::string_view line = headerLine(section);
  size_t token = line.rfind(" spirv=");
  if (token == std::string_view::npos) return std::nullopt;
  size_t digits = token + 7;
  uint64_t count = parseDecimal(line, digits);
  if (count < 1) return std::nullopt;
  size_t z = section.find('\0');
  if (z == SourceView::npos) return std::nullopt;
  size_t first = paddedAfter(z);
  if (first > section.size() || count > (section.size() - first) / 4) return std::nullopt;
  return WordRange{first, static_cast<size_t>(count)};
}

// What a header line says about its section, noted at every space.
struct HeaderNotes {
  bool spirv = false;        // " sp" with "=" six bytes after the space
  bool namesApi = false;     // the API name as a whole word
  bool textVersion = false;  // " msl ", " ptx " or " wgsl "
};

HeaderNotes noteHeader(std::string_view line, std::string_view api) {
  HeaderNotes notes;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    std::string_view rest = line.substr(i);
    if (rest.size() > 6 && rest[1] == 's' && rest[2] == 'p' && rest[6] == '=') notes.spirv = true;
    std::string_view word = rest.substr(1);
    // The line's end (its "\n", its NUL or the end of the text) ends a word.
    if (word.starts_with(api) && (word.size() == api.size() || word[api.size()] == ' ')) {
      notes.namesApi = true;
    }
    if (rest.starts_with(" msl ") || rest.starts_with(" ptx ") || rest.starts_with(" wgsl ")) {
      notes.textVersion = true;
    }
  }
  return notes;
}

}  // namespace

bool isGpuSource(SourceView text) {
  return !text.empty() && !text.starts_with(kCpuSourcePrefix);
}

std::string_view headerLine(SourceView section) {
  size_t stop = section.find_first_of(std::string_view("\n\0", 2));
  return section.substr(0, stop);
}

bool headerHasTrips(SourceView section) {
  return headerLine(section).find(" trips=") != std::string_view::npos;
}

std::optional<SourceView> nextSpirvSection(SourceView section) {
  std::optional<WordRange> words = spirvWordRange(section);
  if (!words) return std::nullopt;
  size_t next = words->offset + words->count * 4;
  if (!opensSection(section, next)) return std::nullopt;
  return section.substr(next);
}

std::span<const uint32_t> spirvWords(SourceView section) {
  std::optional<WordRange> words = spirvWordRange(section);
  if (!words) return {};
  const char* first = section.data() + words->offset;
  if (reinterpret_cast<uintptr_t>(first) % alignof(uint32_t) != 0) return {};
  return {reinterpret_cast<const uint32_t*>(first), words->count};
}

std::optional<SourceView> findSourceSection(SourceView text, std::string_view api, bool fallback,
                                            bool wantTrips) {
  if (!text.starts_with('/') || !isGpuSource(text)) return std::nullopt;
  const bool ptxSearch = !api.starts_with('s');
  std::optional<SourceView> candidate;
  SourceView section = text;
  for (;;) {
    HeaderNotes notes = noteHeader(headerLine(section), ptxSearch ? api : std::string_view{});
    const bool trips = headerHasTrips(section);
    // A section of the API being searched: the wanted variant wins at once,
    // the first plain one is kept in case the wanted variant never comes.
    auto consider = [&]() -> bool {
      if (trips == wantTrips) return true;
      if (!candidate && !trips) candidate = section;
      return false;
    };
    if (notes.spirv) {
      if (ptxSearch) return candidate;  // PTX versions come before SPIR-V ones
      if (consider()) return section;
      std::optional<SourceView> next = nextSpirvSection(section);
      if (!next) return candidate;
      section = *next;
      continue;
    }
    const bool ptxVersion = ptxSearch && notes.namesApi;
    if (ptxVersion) {
      if (consider()) return section;
    } else if (!notes.textVersion && ptxSearch) {
      if (fallback) return section;
      return std::nullopt;
    }
    std::optional<SourceView> next = nextTextSection(section);
    if (!next) return candidate;
    section = *next;
  }
}

bool vendorPrefersTrips(std::string_view api, std::optional<std::string_view> device) {
  if (api.starts_with('p')) return true;
  if (!api.starts_with('s') || !device) return false;
  return device->find("V3D") != std::string_view::npos ||
         device->find("NVIDIA") != std::string_view::npos;
}

bool useTripsVariant(std::string_view api, std::optional<std::string_view> device) {
  std::string choice = environmentVariable("OT_PAR_VARIANT");
  if (choice == "trips") return true;
  if (choice == "plain") return false;
  return vendorPrefersTrips(api, device);
}

std::optional<SourceView> pickVariantSection(SourceView text, std::string_view api, bool fallback,
                                             std::optional<std::string_view> device) {
  return findSourceSection(text, api, fallback, useTripsVariant(api, device));
}

int32_t pairsParity(SourceView text) {
  size_t token = headerLine(text).find(" pairs=");
  // The byte after the token is read even when it ends the line (a "\n" or
  // the NUL, which give a negative value: no parity); only the end of the
  // text leaves nothing to read.
  if (token == std::string_view::npos || token + 7 >= text.size()) return -1;
  return static_cast<int32_t>(static_cast<unsigned char>(text[token + 7])) - '0';
}

uint32_t sourceTextLength(SourceView text) {
  // Never more than the text holds, whatever its headers claim.
  auto clamp = [&](uint64_t length) {
    uint64_t limit = std::min<uint64_t>(text.size(), UINT32_MAX);
    return static_cast<uint32_t>(std::min(length, limit));
  };
  size_t s = 0;
  while (s < text.size()) {
    std::string_view line = headerLine(text.substr(s));
    size_t z = text.find('\0', s);
    for (size_t i = 0; i + 5 < line.size(); ++i) {
      if (line[i] != 's' || line[i + 1] != 'p' || line[i + 5] != '=') continue;
      // A SPIR-V section ends the length, even when sections follow it.
      size_t digits = i + 6;
      uint64_t words = parseDecimal(line, digits);
      uint64_t bytes = 0;
      if (z == SourceView::npos || __builtin_mul_overflow(words, uint64_t{4}, &bytes) ||
          __builtin_add_overflow(bytes, uint64_t{paddedAfter(z)}, &bytes)) {
        return clamp(text.size());
      }
      return clamp(bytes);
    }
    if (z == SourceView::npos) return clamp(text.size());
    size_t next = paddedAfter(z);
    if (!opensSection(text, next)) return clamp(uint64_t{z} + 1);
    s = next;
  }
  return clamp(s);
}

}  // namespace ot
