// Test helper: reaches the state of a ParRemoteWorker that the block
// operations set (a wrong result, a refusal, a learned floor, tiles in
// flight) and its private link readers, so the worker's own operations can
// be tested before a block ever runs. Tests only; the worker's one thread.
#pragma once

#include <memory>
#include <string>

#include "remote/remote_worker.h"

namespace ot {

struct RemoteWorkerAccess {
  static TlsStream* controlLink(ParRemoteWorker& w) { return w.controlLink_.get(); }
  static TlsStream* resultsLink(ParRemoteWorker& w) { return w.resultsLink_.get(); }
  static void setWrongResult(ParRemoteWorker& w) { w.wrongResult_ = true; }
  static void setRefused(ParRemoteWorker& w, bool refused) { w.refused_ = refused; }
  static void setLearnedFloor(ParRemoteWorker& w, int64_t floor) { w.learnedFloor_ = floor; }
  static int64_t lastPingMicros(ParRemoteWorker& w) { return w.lastPingMicros_; }
  static int32_t tilesInFlight(ParRemoteWorker& w) { return w.tilesInFlight_; }
  // A tile as issueTile records one it sent.
  static void putInFlight(ParRemoteWorker& w, std::shared_ptr<ParTile> tile) {
    w.inFlight_.push_back(std::move(tile));
    ++w.tilesInFlight_;
  }
  // The figures as a handshake and PONGs leave them, for tests of readers.
  static void setMemory(ParRemoteWorker& w, int64_t vramFree, int64_t vramTotal, int64_t ramFree,
                        int64_t ramTotal) {
    w.vramFree_.store(vramFree);
    w.vramTotal_.store(vramTotal);
    w.ramFree_.store(ramFree);
    w.ramTotal_.store(ramTotal);
  }
  static void setPong(ParRemoteWorker& w, bool available, int32_t queued, int64_t roundTripMicros) {
    w.available_.store(available);
    w.queued_.store(queued);
    w.roundTripMicros_.store(roundTripMicros);
  }
  static void setName(ParRemoteWorker& w, std::string name) { w.nameText_.replace(std::move(name)); }
  static std::optional<std::vector<uint8_t>> readReply(ParRemoteWorker& w, FrameWord& kind,
                                                       int32_t timeoutMs) {
    return w.readReply(kind, timeoutMs);
  }
};

}  // namespace ot
