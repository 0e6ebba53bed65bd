// Test helper: reaches the state of a ParRemoteWorker that the block
// operations set (a wrong result, a refusal, a learned floor, tiles in
// flight, the counters, what it knows the daemon holds), the link figures
// and verify mode a test needs, and its private link readers. Tests only;
// the worker's one thread.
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
  // Lets go of every tile the worker holds: a tile names its worker, so a
  // test that ends with tiles in flight would otherwise keep both alive.
  static void forgetTiles(ParRemoteWorker& w) {
    w.inFlight_.clear();
    w.doneTiles_.clear();
    w.returnedTiles_.clear();
    w.tilesInFlight_ = 0;
  }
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

  // The link test's figures, as a slower or faster link would have given them.
  static void setLinkFigures(ParRemoteWorker& w, int64_t roundTripMicros, int64_t uploadRate) {
    w.roundTripMicros_.store(roundTripMicros);
    w.uploadRate_ = uploadRate;
  }
  // OT_PAR_VERIFY is read once per process; tests of each mode set it here.
  static void setVerifyMode(ParRemoteWorker& w, VerifyMode mode) { w.verifyMode_ = mode; }
  static int64_t learnedFloor(ParRemoteWorker& w) { return w.learnedFloor_; }
  static bool refused(ParRemoteWorker& w) { return w.refused_; }
  static bool wrongResult(ParRemoteWorker& w) { return w.wrongResult_; }
  static bool exactSource(ParRemoteWorker& w) { return w.exactSource_; }
  static int32_t tilesThisBlock(ParRemoteWorker& w) { return w.tilesThisBlock_; }
  static size_t doneTiles(ParRemoteWorker& w) { return w.doneTiles_.size(); }
  static const HeldSlices& heldSlices(ParRemoteWorker& w) { return w.heldSlices_; }
  struct Counters {
    int64_t bytesNotSent, slicesHeld, slicesSent, itemsDone, kernelMicros;
    bool operator==(const Counters&) const = default;
  };
  static Counters counters(ParRemoteWorker& w) {
    return {w.sendCounts_.bytesNotSent, w.sendCounts_.slicesHeld, w.sendCounts_.slicesSent,
            w.itemsDone_, w.kernelMicros_};
  }
};

}  // namespace ot
