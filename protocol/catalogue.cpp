#include "protocol/catalogue.h"

#include <array>
#include <span>

#include "runtime/frame/frame_fields.h"

namespace ot {

namespace {

// In FrameKind order.
constexpr std::array<std::string_view, 15> kKindWords = {
    "HELLO",  "AUTH",    "OK",   "BYE",  "RESULTS", "PING", "PONG",   "HOLDS",
    "ANSWER", "PREPARE", "NEED", "DATA", "TILE",    "DONE", "FINISH",
};

}  // namespace

std::string_view kindWord(FrameKind kind) { return kKindWords[static_cast<size_t>(kind)]; }

std::optional<FrameKind> kindOf(const FrameWord& word) {
  for (size_t k = 0; k < kKindWords.size(); ++k) {
    if (fieldNameIs(std::span<const uint8_t, kWordBytes>(word), kKindWords[k])) {
      return static_cast<FrameKind>(k);
    }
  }
  return std::nullopt;
}

}  // namespace ot
