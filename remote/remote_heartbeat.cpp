// PING and PONG on the control link, and the reply reader of the block
// operations, which notes the PONGs that come before a reply. Every frame
// read here must be whole by its deadline, so a daemon that trickles one,
// or sends PONGs in place of a reply, cannot hold the program.
#include "protocol/heartbeat.h"
#include "remote/link_figures.h"
#include "remote/remote_worker.h"

namespace ot {

std::optional<std::vector<uint8_t>> ParRemoteWorker::receiveReply(TlsStream& link,
                                                                  FrameWord& kind,
                                                                  int32_t timeoutMs) {
  return receiveFrameBefore(link, kind, deadlineAfterMs(timeoutMs), kReplyFrameMax);
}

bool ParRemoteWorker::sendPing(uint8_t kind, uint32_t padBytes) {
  if (!controlLink_) return false;
  const std::vector<uint8_t> payload =
      pingPayload(Ping{static_cast<uint64_t>(now()), kind, padBytes});
  lastPingMicros_ = now();
  return sendFrame(*controlLink_, kindWord(FrameKind::Ping), payload);
}

void ParRemoteWorker::notePong(std::span<const uint8_t> payload) {
  const Pong pong = ot::readPong(payload);
  const int64_t at = now();
  available_.store(pong.available != 0, std::memory_order_relaxed);
  queued_.store(static_cast<int32_t>(pong.queued), std::memory_order_relaxed);
  lastPongMicros_.store(at, std::memory_order_relaxed);
  ++pongsRead_;
  // SENT is the daemon's echo of ours: a round trip only when it makes one.
  // An upload probe's PONG leaves the round trip alone.
  if (pong.kind != kPingHeartbeat) return;
  if (const std::optional<int64_t> roundTrip = echoedRoundTrip(at, pong.sent)) {
    roundTripMicros_.store(*roundTrip, std::memory_order_relaxed);
  }
}

bool ParRemoteWorker::readPong() {
  // The link announced a frame, so its header is due at once: a daemon that
  // then stalls fails the worker instead of holding its thread.
  FrameWord kind{};
  std::optional<std::vector<uint8_t>> payload;
  if (controlLink_) payload = receiveReply(*controlLink_, kind, timing_.stallMs);
  if (!payload) return failRemote("lost the connection");
  if (kindOf(kind) != FrameKind::Pong) return failRemote("an unexpected frame mid-run");
  notePong(*payload);
  return true;
}

bool ParRemoteWorker::awaitPong() {
  const uint64_t mark = pongsRead_;
  while (pongsRead_ == mark && controlLinkOpen()) {
    if (!streamWaitReadable(*controlLink_, timing_.replyMs)) return false;
    if (!readPong()) return false;
  }
  return pongsRead_ != mark;
}

std::optional<std::vector<uint8_t>> ParRemoteWorker::readReply(FrameWord& kind,
                                                               int32_t timeoutMs) {
  // The wait counts from the request: a PONG (the answer to a heartbeat sent
  // before it) is noted and the reply still due by the same time. A frame
  // that has begun comes whole within the stall limit too.
  const int64_t deadline = deadlineAfterMs(timeoutMs);
  while (controlLinkOpen()) {
    std::optional<std::vector<uint8_t>> payload =
        receiveFrameBefore(*controlLink_, kind, deadline, kReplyFrameMax, timing_.stallMs);
    if (!payload) break;
    if (kindOf(kind) != FrameKind::Pong) return payload;
    notePong(*payload);
  }
  if (!controlLinkOpen() && !isLost()) failRemote("lost the connection");
  return std::nullopt;
}

}  // namespace ot
