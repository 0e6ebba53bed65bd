#include "par/chunk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ot {

std::string ParChunk::describe() const {
  char text[80];
  std::snprintf(text, sizeof text, "<ParChunk>(%lld, %lld)", static_cast<long long>(start),
                static_cast<long long>(end));
  return text;
}

std::shared_ptr<ParBodyChunk> ParBodyChunk::makeSame() const {
  if (typeid(*this) != typeid(ParBodyChunk)) return nullptr;
  return std::make_shared<ParBodyChunk>(*this);
}

std::shared_ptr<ParChunk> ParBodyChunk::clone() const {
  std::shared_ptr<ParBodyChunk> copy = makeSame();
  if (!copy) return nullptr;
  copy->start = 0;
  copy->end = 0;
  copy->resetArgs(copy->args.data());  // the same class answers it
  return copy;
}

void ParBodyChunk::merge(ParChunk& other) {
  auto* source = dynamic_cast<ParBodyChunk*>(&other);
  if (source == nullptr) return;
  mergeArgs(args.data(), source->args.data());
}

uint8_t* ParBodyChunk::argsBase() {
  // The range lives at bytes 8-23; a shorter record has no room for it.
  if (args.size() >= 24) {
    std::memcpy(args.data() + 8, &start, sizeof start);
    std::memcpy(args.data() + 16, &end, sizeof end);
  }
  return args.data();
}

std::shared_ptr<ParChunk> ParPieceListChunk::clone() const {
  return std::make_shared<ParPieceListChunk>(owner, pieces, pieceArgs);
}

void ParPieceListChunk::run() {
  if (!pieces) return;
  const int64_t count = static_cast<int64_t>(pieces->size());
  for (int64_t i = std::max<int64_t>(start, 0); i < end && i < count; ++i) {
    ParChunk& piece = *(*pieces)[static_cast<size_t>(i)];
    if (owner && pieceArgs && static_cast<uint64_t>(i) < pieceArgs->size()) {
      owner->runWithArgs((*pieceArgs)[static_cast<size_t>(i)].data(), piece.start, piece.end);
    } else {
      piece.run();
    }
  }
}

std::string_view ParPieceListChunk::blockName() const {
  return owner ? owner->blockName() : ParChunk::blockName();
}

}  // namespace ot
