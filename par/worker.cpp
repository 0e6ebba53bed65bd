#include "par/worker.h"

#include <cstdio>

#include "runtime/base/log.h"

namespace ot {

std::string ParTile::describe() const {
  char text[192];
  std::snprintf(text, sizeof text, "<ParTile>(%lld, %lld, %lld, %d, %d, %lld, %u, %d)",
                static_cast<long long>(index), static_cast<long long>(lo),
                static_cast<long long>(hi), done ? 1 : 0, inPlace ? 1 : 0,
                static_cast<long long>(micros), hashCount, hashesComputed ? 1 : 0);
  return text;
}

bool workerTakesBlock(ParWorker& worker, ParChunk& block, SourceView text, ParLayout* layout) {
  if (!worker.takesBlock(block, text, layout)) return false;
  return !(worker.partner && worker.partner->takesBlock(block, text, layout));
}

void logTileHandedBackUnmerged(const ParTile& tile, std::string_view worker) {
  char index[32];
  std::snprintf(index, sizeof index, "%lld", static_cast<long long>(tile.index));
  logInfo("par: tile " + std::string(index) + " handed back by " + std::string(worker) +
          ": its reductions are merged into a clone of the block, which it did not make" +
          (tile.inPlace ? "; it already changed the program's memory" : ""));
}

}  // namespace ot
