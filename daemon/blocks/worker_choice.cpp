#include "daemon/blocks/worker_choice.h"

namespace ot {

WorkerAnswer askWorker(ParWorker& worker, ParRemoteChunk& block, int64_t items) {
  const SourceView text = block.sourceText();
  std::optional<SourceView> section = worker.pickSource(text);
  if (!section) return {};
  std::optional<ParLayout> layout = buildLayout(block, *section, 0, items, 0, items);
  if (!layout) return {};
  if (!resultsAreAllSliced(*layout)) return {.writesWhole = true};
  if (!workerTakesBlock(worker, block, text, &*layout)) return {};
  return {.layout = std::move(layout)};
}

}  // namespace ot
