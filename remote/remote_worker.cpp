#include "remote/remote_worker.h"

#include <algorithm>
#include <cstdio>

#include "remote/remote_report.h"
#include "runtime/base/host_facts.h"

namespace ot {
namespace {

// The heartbeat goes out when the last PING is older than this.
constexpr int64_t kHeartbeatMicros = 1'000'000;

}  // namespace

ParRemoteWorker::ParRemoteWorker(std::string host, uint16_t port, RemoteTiming timing)
    : host_(std::move(host)),
      port_(port),
      timing_(timing) {}

ParRemoteWorker::~ParRemoteWorker() {
  if (controlLink_) closeStream(*controlLink_);
  if (resultsLink_) closeStream(*resultsLink_);
}

int64_t ParRemoteWorker::tileFloor() { return std::max(daemonFloor_, learnedFloor_); }

std::string ParRemoteWorker::name() {
  // Once tried, the handshake never runs again, so a worker whose handshake
  // was tried answers from its name text alone and touches no link: the
  // monitor's feed calls this while the poller drives the worker.
  if (!connectTried_.load()) remoteHandshake();
  return *currentName();
}

std::shared_ptr<const std::string> ParRemoteWorker::currentName() const {
  return nameText_.get();
}

bool ParRemoteWorker::isOwnMachine() {
  remoteHandshake();
  const std::string& own = machineId();
  return machine_ && !machine_->empty() && !own.empty() && *machine_ == own;
}

ParTiles ParRemoteWorker::takeOrphanTiles() {
  ParTiles orphans;
  orphans.swap(returnedTiles_);
  return orphans;
}

bool ParRemoteWorker::controlLinkOpen() const { return controlLink_ && streamIsOpen(*controlLink_); }

int64_t ParRemoteWorker::waitHandle() {
  return resultsLink_ ? streamSocketHandle(*resultsLink_) : -1;
}

bool ParRemoteWorker::isUsable(int64_t nowMicros) {
  if (wrongResult_ || !controlLinkOpen() || !resultsLink_ || !streamIsOpen(*resultsLink_)) {
    return false;
  }
  // The PONGs that wait answer PINGs sent at most one a second: a daemon
  // whose PONGs keep coming past the stall limit floods the link, and would
  // otherwise hold the caller here for as long as it went on.
  const int64_t readUntil = deadlineAfterMs(timing_.stallMs);
  while (streamWaitReadable(*controlLink_, 0)) {
    if (monotonicMicros() > readUntil) return failRemote("an unexpected frame mid-run");
    if (!readPong()) return false;
  }
  int64_t sincePing;
  if (__builtin_sub_overflow(nowMicros, lastPingMicros_, &sincePing) ||
      sincePing > kHeartbeatMicros) {
    sendPing(kPingHeartbeat, 0);  // its PONG is read by a later call or by readReply
  }
  return available() && !refused_;
}

bool ParRemoteWorker::failRemote(std::string_view message) {
  remoteReport("par: remote %s: %.*s", host_.c_str(), static_cast<int>(message.size()),
               message.data());
  if (controlLink_) closeStream(*controlLink_);
  if (resultsLink_) closeStream(*resultsLink_);
  nameText_.replace("");
  lost_.store(true);
  returnedTiles_.insert(returnedTiles_.end(), inFlight_.begin(), inFlight_.end());
  inFlight_.clear();
  tilesInFlight_ = 0;
  return false;
}

std::string ParRemoteWorker::describe() const {
  // The runtime's field-list form: each field cut to its low 16 bits, the
  // six marked signed printed so.
  auto u = [](auto value) { return static_cast<unsigned>(static_cast<uint16_t>(value)); };
  auto s = [](auto value) { return static_cast<int>(static_cast<int16_t>(value)); };
  char text[320];
  std::snprintf(text, sizeof text,
                "<ParRemoteWorker>(%u, %d, %d, %d, %d, %d, %d, %u, %u, %u, %u, %u, %u, %u, %u, "
                "%u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u, %u)",
                u(port_), s(vramTotal()), s(vramFree()), s(ramTotal()), s(ramFree()),
                s(kernelMicros_), s(itemsDone_), u(wrongResult_), u(exactSource_),
                u(tilesThisBlock_), u(daemonDepth_), u(daemonFloor_), u(connectTried_.load()),
                u(roundTripMicros()), u(uploadRate_), u(lastPingMicros_), u(lastPongMicros()),
                u(available()), u(queued()), u(learnedFloor_), u(tilesInFlight_),
                u(lost_.load()), u(offerAnswer_), u(sourceHash_), u(resending_), u(refused_),
                u(sendCounts_.bytesNotSent), u(sendCounts_.slicesHeld), u(sendCounts_.slicesSent));
  return text;
}

}  // namespace ot
