// HOLDS: would the daemon take this block? Asked of the GPU workers while
// the link owns the GPUs, which it gives back at once unless a block of its
// own runs.
#include "daemon/link/block_handlers.h"

#include <string>

#include "daemon/blocks/worker_choice.h"
#include "daemon/state/gpu_ownership.h"
#include "daemon/state/nimby_window.h"
#include "protocol/block_messages.h"
#include "runtime/base/log.h"
#include "runtime/base/printable_text.h"
#include "runtime/frame/frame.h"

namespace ot {

bool handleHolds(ControlLink& link, ByteView payload) {
  std::optional<ByteView> field = readBlockField(payload);
  if (!field) return false;
  uint32_t position = 0;
  Decoded<std::shared_ptr<ParRemoteChunk>> offered =
      readBlockDescription(*field, position, {.record = false, .data = false, .source = true}, 0,
                           link.state.sourceStore, link.sources);
  if (!offered) {
    logInfo(offered.why() == kWhyOutOfMemory ? kNoMemoryForBlock : kArraysDoNotFit);
    return false;
  }
  ParRemoteChunk& block = **offered;

  const bool nimby = inNimbyWindow(link.state);
  const bool busy =
      !nimby && !acquireGpus(link.state, link.connectionNumber, link.state.timeouts.holdsGpuMs);
  bool taken = false;
  bool writesWhole = false;
  if (!nimby && !busy) {
    for (const auto& gpu : link.gpus) {
      const WorkerAnswer answer = askWorker(*gpu, block, 1);
      writesWhole = writesWhole || answer.writesWhole;
      if (answer.layout) {
        taken = true;
        break;
      }
    }
    // The GPUs were taken only to ask, unless a block of this link runs.
    if (!link.runsBlock()) releaseGpus(link.state, link.connectionNumber);
  }
  // Its PREPARE will name the text by hash: the store keeps it now.
  const bool storeFull = taken && !link.state.sourceStore.keep(block.source());
  if (storeFull) taken = false;
  const Taken answer = taken ? Taken::Yes : busy ? Taken::Busy : Taken::Declined;
  sendFrame(link.stream, kindWord(FrameKind::Answer),
            answerPayload({.taken = static_cast<uint8_t>(answer)}));
  const std::string outcome =
      taken         ? "taken"
      : nimby       ? "declined (nimby)"
      : busy        ? "busy"
      : storeFull   ? "declined (the kernel-source store has no room for its source)"
      : writesWhole ? std::string("declined (") + kWritesWholeReason + ")"
                    : "declined";
  logInfoFormat("otd: %s %s", printableText(block.blockName(), kLoggedNameMax).c_str(),
                outcome.c_str());
  return true;
}

}  // namespace ot
