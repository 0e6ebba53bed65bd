#include "daemon/link/control_link.h"

#include <algorithm>
#include <utility>

#include "daemon/link/block_handlers.h"
#include "daemon/link/control_frame_rules.h"
#include "daemon/state/gpu_ownership.h"
#include "daemon/state/nimby_window.h"
#include "daemon/tiles/tile_result.h"
#include "protocol/catalogue.h"
#include "protocol/heartbeat.h"
#include "runtime/base/clock.h"
#include "runtime/base/log.h"
#include "runtime/base/printable_text.h"
#include "runtime/frame/frame.h"
#include "runtime/frame/frame_format.h"

namespace ot {

namespace {

constexpr std::string_view kResultsNotTaken = "otd: the program does not take its results; closing";

// The longest a pass sleeps, and how long it sleeps on the link while tiles
// are out and no watch wakes it.
constexpr int32_t kIdleWaitMs = 1000;
constexpr int32_t kTilesOutWaitMs = 1;

// Sends DONE bodies for tiles the worker hands back, at most `limit` of
// them; the number handed back, or -1 when the link must end. A lost
// worker's tiles are not sent, even one it gives back finished: the link
// drops, and the program runs them again.
int64_t collect(ControlLink& link, uint64_t limit) {
  int64_t collected = 0;
  while (static_cast<uint64_t>(collected) < limit) {
    std::shared_ptr<ParTile> tile = link.blockWorker->pollTile();
    if (!tile || link.blockWorker->isLost()) break;
    ++collected;
    --link.inFlight;
    // The result's slices of writable arrays have the keys of slices that
    // came with the tile, which may still be on the store queue: the same
    // bytes need no store of their own, other bytes go in after them.
    std::vector<uint8_t> body = tileResultPayload(
        *link.block, link.sourceFnv, *link.layout, *tile, sliceCache(), resultHooks(),
        takeSpentBody(*link.session), [&link](const SliceKey& key, uint64_t hash) {
          return link.sliceStores.storesToo(key, hash);
        });
    if (!queueResult(link, std::move(body))) {
      return -1;
    }
  }
  return collected;
}

// Issues pending tiles, oldest first, while the worker takes them.
void issuePending(ControlLink& link) {
  ParWorker& worker = *link.blockWorker;
  while (!link.pending.empty()) {
    const std::shared_ptr<ParTile>& tile = link.pending.front();
    if (!worker.issueTile(tile, *link.block, link.block->sourceText(), link.layout.get())) break;
    if (link.watchFlag) queueWatchedTile(*link.watch, link.blockWorker, tile);
    ++link.inFlight;
    link.pending.pop_front();
  }
}

// A tile the watch saw finish that the worker still does not hand back
// blocks every later one: once it is overdue past the limit, the link ends
// so that the program's worker fails and hands its tiles to others.
bool stuckTileEndsLink(ControlLink& link) {
  if (link.finishedUncollected == 0) {
    link.overdueSinceMicros = 0;
    return false;
  }
  const int64_t now = monotonicMicros();
  if (link.overdueSinceMicros == 0) link.overdueSinceMicros = now;
  if (now - link.overdueSinceMicros < int64_t{link.state.timeouts.stuckTileMs} * 1000) return false;
  logInfoFormat("otd: %s: a tile finished on %s but never came back; closing",
                link.blockName().c_str(), printableText(link.blockWorker->name()).c_str());
  return true;
}

// How long the event queue may sleep: the idle wait, or until an overdue
// tile would count as stuck.
int32_t eventWaitMs(const ControlLink& link) {
  if (link.overdueSinceMicros == 0) return kIdleWaitMs;
  const int64_t stuckAt =
      link.overdueSinceMicros + int64_t{link.state.timeouts.stuckTileMs} * 1000;
  const int64_t leftMs = (stuckAt - monotonicMicros()) / 1000 + 1;
  return static_cast<int32_t>(std::clamp<int64_t>(leftMs, 1, kIdleWaitMs));
}

// True when a frame can be read now. Bytes TLS holds already are tested
// first: they leave the socket quiet, so no wait would see them. The test is
// spared after a wait that saw the socket quiet (the watch woke it, or it
// timed out): the test before that wait found nothing, and nothing came.
bool frameReady(ControlLink& link) {
  const bool tilesOut = !link.pending.empty() || link.inFlight > 0;
  if (!link.watch) return streamWaitReadable(link.stream, tilesOut ? kTilesOutWaitMs : kIdleWaitMs);
  if (std::exchange(link.linkMayBeReady, true) && streamWaitReadable(link.stream, 0)) return true;
  if (tilesOut && !link.watchFlag) return streamWaitReadable(link.stream, kTilesOutWaitMs);
  waitEvents(*link.events, eventWaitMs(link));
  link.linkMayBeReady =
      handleMayBeReady(*link.events, static_cast<int>(streamSocketHandle(link.stream)));
  return false;
}

void answerPing(ControlLink& link, ByteView payload) {
  Ping ping = readPing(payload);
  Pong pong;
  pong.sent = ping.sent;
  pong.kind = ping.kind;
  pong.available =
      !inNimbyWindow(link.state) && gpusFreeFor(link.state, link.connectionNumber) ? 1 : 0;
  pong.queued = static_cast<uint32_t>(link.pending.size() + static_cast<size_t>(link.inFlight));
  // A failed send closes the stream, which the next pass sees.
  sendFrame(link.stream, kindWord(FrameKind::Pong), pongPayload(pong));
}

// One frame to its handler; false when the link ends.
bool dispatch(ControlLink& link, const FrameWord& word, ByteView payload) {
  // What the frame names (a held slice, a whole array) may be in the stores
  // the last tile handed over.
  link.sliceStores.waitStored();
  switch (kindOf(word).value_or(FrameKind::Hello)) {
    case FrameKind::Ping:
      answerPing(link, payload);
      return true;
    case FrameKind::Holds:
      return handleHolds(link, payload);
    case FrameKind::Prepare:
      return handlePrepare(link, payload);
    case FrameKind::Tile:
      return !link.runsBlock() || handleTile(link, payload);  // no block: ignored
    case FrameKind::Finish:
      return handleFinish(link);
    default:
      return true;  // any other kind is ignored
  }
}

// The link's rule for a frame of this kind (control_frame_rules.h); a long
// HOLDS or PREPARE is admitted only when the block-memory budget grants its
// length, held in descriptionMemory (noMemory set when it does not).
FrameRule linkFrameRule(ControlLink& link, const FrameWord& kind, bool& noMemory) {
  FrameRule rule = controlFrameRule(kind, link.tileFrameMax);
  const std::optional<FrameKind> known = kindOf(kind);
  if (known != FrameKind::Holds && known != FrameKind::Prepare) return rule;
  rule.admits = [&link, &noMemory](uint32_t length) {
    if (length <= kUnchargedDescriptionMax) return true;
    // Charged as the memory it takes: from 2 MiB on, rounded up to whole
    // pages (large_buffer.h).
    noMemory = !link.descriptionMemory.grow(link.state.blockMemory, largeBufferFootprint(length));
    // Its whole length at once: grown as it comes, two buffers would be
    // resident while one is copied into the next. Nothing in it is kept.
    if (!noMemory) {
      link.frameBuffer.clear();
      link.frameBuffer.reserve(length);
    }
    return !noMemory;
  };
  return rule;
}

// After a frame: a buffer larger than a link keeps goes to the spare frame
// buffers, whose bound holds, or is freed (spare_frame_buffers.h). A link
// that runs no block keeps a small working size only (kIdleFrameBufferBytes),
// and past kIdleFrameBufferSmallBytes only while the daemon-wide bound of
// idle links' buffers has room: one large frame (a long HOLDS, a block's
// TILEs) would otherwise keep its memory while the link idles, for as many
// links as there are. While a block runs its buffers stay up to
// kKeptFrameBufferBytes, so TILE and DATA cost no fresh memory; and a buffer
// with less memory than the block's longest TILE (the link's after the idle
// rule, or the empty one the store queue gave back for its first frame) is
// swapped for the spare one with the most memory when that has more, so the
// block's large frames land in memory an earlier link wrote rather than in
// fresh pages.
void letLargeFrameBuffersGo(ControlLink& link) {
  const size_t kept = link.runsBlock() ? kKeptFrameBufferBytes : kIdleFrameBufferBytes;
  if (link.frameBuffer.capacity() > kept) {
    link.state.spareFrameBuffers.give(std::exchange(link.frameBuffer, {}));
  }
  if (link.runsBlock()) {
    link.idleFrameMemory.release();
    if (link.frameBuffer.capacity() < link.tileFrameMax) {
      ByteBuffer spare = link.state.spareFrameBuffers.take(link.frameBuffer.capacity());
      if (spare.capacity() > 0) {
        std::swap(spare, link.frameBuffer);
        link.state.spareFrameBuffers.give(std::move(spare));
      }
    }
    return;
  }
  ByteBuffer stored = link.sliceStores.takeFrame();
  if (stored.capacity() > kept) {
    link.state.spareFrameBuffers.give(std::move(stored));
  } else if (link.frameBuffer.capacity() == 0) {
    link.frameBuffer = std::move(stored);
  }
  const size_t capacity = link.frameBuffer.capacity();
  const uint64_t charge = capacity > kIdleFrameBufferSmallBytes ? capacity : 0;
  if (charge == link.idleFrameMemory.bytes()) return;
  link.idleFrameMemory.release();
  if (charge > 0 && !link.idleFrameMemory.grow(link.state.idleFrameBuffers, charge)) {
    link.state.spareFrameBuffers.give(std::exchange(link.frameBuffer, {}));
  }
}

// After a charged description: its buffer goes with its charge (to the
// spare frame buffers, whose own bound holds, or freed).
void releaseDescription(ControlLink& link) {
  if (link.descriptionMemory.bytes() == 0) return;
  link.state.spareFrameBuffers.give(std::exchange(link.frameBuffer, {}));
  link.descriptionMemory.release();
}

}  // namespace

std::string ControlLink::blockName() const {
  return block ? printableText(block->blockName(), kLoggedNameMax) : std::string();
}

bool queueResult(ControlLink& link, std::vector<uint8_t> body) {
  // A frame's length is 32 bits: a tile whose results come to 4 GiB or more
  // cannot be sent, so its link ends and the program runs it elsewhere.
  if (body.size() > kPayloadBytesMax) {
    logInfo(kSlicesDoNotFit);
    return false;
  }
  if (queueSessionResult(*link.session, std::move(body))) return true;
  logInfo(kResultsNotTaken);
  return false;
}

bool issueAndCollect(ControlLink& link) {
  issuePending(link);
  int64_t collected = 0;
  if (!link.watchFlag) {
    collected = collect(link, UINT64_MAX);
  } else {
    // The watch's count goes on from pass to pass: a tile counted now but
    // not handed back yet is looked for again on the next pass.
    link.finishedUncollected += takeFinishedCount(*link.watch);
    collected = collect(link, link.finishedUncollected);
    if (collected > 0) link.finishedUncollected -= static_cast<uint32_t>(collected);
  }
  if (collected < 0) return false;
  // Tiles that left made room: what waits goes in now, not after the next
  // wake (which may be a whole idle wait away).
  if (collected > 0) issuePending(link);
  return !(link.watchFlag && stuckTileEndsLink(link));
}

bool finishRunningBlock(ControlLink& link) {
  bool goesOn = true;
  if (link.watchFlag) {
    // Every tile it was given has finished once it is idle; they are
    // collected below, so its count is not needed.
    waitTileWatchIdle(*link.watch);
    takeFinishedCount(*link.watch);
  }
  // What has finished is handed back now: a drain may drop tiles uncollected.
  goesOn = collect(link, UINT64_MAX) >= 0;
  link.blockWorker->drain();
  goesOn = goesOn && collect(link, UINT64_MAX) >= 0;
  link.blockWorker->endBlock();
  link.blockWorker.reset();
  link.block.reset();
  link.blockMemory.release();
  link.layout.reset();
  link.watchFlag = false;
  link.tileFrameMax = 0;
  link.finishedUncollected = 0;
  link.overdueSinceMicros = 0;
  link.inFlight = 0;
  return goesOn;
}

void serveControlLink(ControlLink& link) {
  for (;;) {
    if (!streamIsOpen(link.stream)) return;
    if (sessionEnded(*link.session)) {
      logInfo(kResultsNotTaken);
      return;
    }
    if (link.runsBlock()) {
      if (!issueAndCollect(link)) return;
      if (link.blockWorker->isLost()) {
        logInfo("otd: the GPU was lost; dropping the connection");
        closeStream(link.stream);
        return;
      }
    }
    if (!frameReady(link)) continue;
    FrameWord word{};
    bool fellBehind = false;
    bool noMemory = false;
    // Between frames the link may idle; a frame once begun comes at the
    // floor rate.
    std::optional<ByteView> payload = receiveFrameInto(
        link.stream, word, -1,
        [&](const FrameWord& kind) { return linkFrameRule(link, kind, noMemory); },
        link.frameBuffer, link.state.timeouts.frameFloor, &fellBehind);
    if (!payload) {
      if (fellBehind) logInfo(kBelowTheFloorRate);
      if (noMemory) logInfo(kNoMemoryForBlock);
      releaseDescription(link);
      return;
    }
    const bool goesOn = dispatch(link, word, *payload);
    releaseDescription(link);
    if (!goesOn) return;
    letLargeFrameBuffersGo(link);
  }
}

void endControlLink(ControlLink& link) {
  if (link.watch) stopTileWatch(*link.watch);
  if (link.events) closeEventQueue(*link.events);
  if (link.runsBlock()) {
    link.blockWorker->drain();
    link.blockWorker->endBlock();
  }
  link.blockWorker.reset();
  link.block.reset();
  link.blockMemory.release();
  link.layout.reset();
  link.state.spareFrameBuffers.give(std::move(link.frameBuffer));
  link.state.spareFrameBuffers.give(link.sliceStores.takeFrame());
  link.idleFrameMemory.release();
  releaseGpus(link.state, link.connectionNumber);
  closeStream(link.stream);
  closeSession(link.state, link.session);
  awaitResultsLinkEnd(*link.session, link.state.timeouts.sendStallMs);
  logInfo("otd: the program went away");
}

}  // namespace ot
