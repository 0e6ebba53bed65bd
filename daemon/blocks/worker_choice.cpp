#include "daemon/blocks/worker_choice.h"

namespace ot {

std::optional<ParLayout> layoutIfTaken(ParWorker& worker, ParRemoteChunk& block, int64_t items) {
  const SourceView text = block.sourceText();
  std::optional<SourceView> section = worker.pickSource(text);
  if (!section) return std::nullopt;
  std::optional<ParLayout> layout = buildLayout(block, *section, 0, items, 0, items);
  if (!layout || !workerTakesBlock(worker, block, text, &*layout)) return std::nullopt;
  return layout;
}

}  // namespace ot
