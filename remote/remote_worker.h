// ParRemoteWorker: the worker that runs a block's tiles on a GPU daemon
// across the network, over two pinned TLS links (pinned_link.h): the control
// link (handshake, heartbeat, the block's offer and preparation, its tiles)
// and the results link (a DONE per tile). It connects at most once, on the
// first use of its name; any failure after the control link opened makes it
// lost for good, closes both links and hands its tiles in flight back.
//
// A block that prepareBlock started must stay alive and in place until
// endBlock: tiles read and write the block's arrays. One it did not start
// is read no more once prepareBlock answered. The worker keeps its
// own copy of the block's layout.
//
// One thread drives a worker (a program's driver, or the monitor's node
// poller) and no lock is taken on its paths. The one reader on another
// thread is the monitor's feed: it reads the figures below, each an atomic
// word written whole (relaxed order), and the name text, which is replaced
// whole and never changed in place (shared_text.h; its lock guards one
// pointer swap), and it never touches a link (name() does no network work
// once the one handshake has been tried).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "par/worker.h"
#include "protocol/catalogue.h"
#include "protocol/tile_messages.h"
#include "remote/held_slices.h"
#include "remote/result_verification.h"
#include "remote/tile_payload.h"
#include "remote/shared_text.h"
#include "runtime/base/clock.h"
#include "runtime/frame/frame.h"
#include "runtime/tls/tls_stream.h"

namespace ot {

// The waits of one worker's links, and its clock. The defaults are the
// protocol's; tests shorten the waits and may stop the clock.
struct RemoteTiming {
  int32_t connectMs = kConnectTimeoutMs;  // the TCP connect of each link
  int32_t replyMs = kHandshakeReplyMs;    // each HELLO, OK and PONG awaited
  // The time a frame the link already announced has to come whole (a PONG;
  // a DONE at least at the floor rate in windows of it), each wait for a
  // send to take a byte, and the wait for the next DONE while a caller
  // waits for its tiles: past it the daemon has stalled, and the worker
  // fails.
  int32_t stallMs = kFramePayloadWaitMs;
  int32_t holdsReplyMs = kHoldsAnswerMs;     // ANSWER after HOLDS
  int32_t prepareReplyMs = kPrepareReplyMs;  // NEED after PREPARE, ANSWER after DATA
  int64_t (*clock)() = monotonicMicros;  // microseconds
};

// The longest frame the worker reads on a link's opening and on its control
// link (HELLO, OK, BYE, PONG, ANSWER, NEED are a few hundred bytes at most);
// a longer one fails the worker before its payload is read.
inline constexpr uint32_t kReplyFrameMax = 1u << 20;

class ParRemoteWorker final : public ParWorker {
 public:
  // Does not connect (name() does).
  ParRemoteWorker(std::string host, uint16_t port, RemoteTiming timing = {});
  ~ParRemoteWorker() override;  // closes whatever links are open
  ParRemoteWorker(const ParRemoteWorker&) = delete;
  ParRemoteWorker& operator=(const ParRemoteWorker&) = delete;

  // --- ParWorker, in the interface's order.
  // Upload time this tile saves because the daemon holds every slice it
  // would send (its slice hashes are computed here once, and kept, unless
  // the block's written slices reach a neighbour's: then the send hashes
  // the tile again); 0 when the daemon did not start the current block.
  int64_t cachedSavingsMicros(ParTile& tile) override;
  bool isLost() override { return lost_.load(std::memory_order_relaxed); }
  int32_t depth() override { return daemonDepth_; }
  // Waits until no tile is in flight or the results link is gone; the
  // finished tiles stay for pollTile. A daemon that sends no DONE finishing
  // or handing back a tile within the stall limit of the one before (or of
  // the wait's start), or one whose DONE, once begun, falls behind the
  // floor rate (receiveDone), fails the worker.
  void drain() override;
  // Waits for the tiles still in flight, sends FINISH, and reports the
  // block's kernel time and the bytes its held slices saved.
  void endBlock() override;
  // The larger of the daemon's floor and the one learned from the link.
  int64_t tileFloor() override;
  // HOLDS, once per source text object (unless the daemon was busy).
  bool takesBlock(ParChunk& block, SourceView text, ParLayout* layout) override;
  // The first call connects and runs the handshake; then "remote:" + host +
  // ":" + the daemon's IDENT, or "" when it never connected, failed, or was
  // lost since.
  std::string name() override;
  int64_t busyMicros() override { return kernelMicros_; }
  // The tiles handed back (in flight when the worker failed), once.
  ParTiles takeOrphanTiles() override;
  // A tile whose result came, without waiting; none when no result waits.
  // During a block, a link found closed fails the worker ("lost the
  // connection"), and so do tiles in flight with no DONE for the stall limit
  // ("the daemon sent no result in time"): their tiles go back.
  std::shared_ptr<ParTile> pollTile() override;
  // PREPARE, NEED, DATA, ANSWER: true when the daemon started the block.
  bool prepareBlock(ParChunk& block, SourceView text, ParLayout* layout,
                    int64_t tileItems) override;
  // Both links open and no wrong result; reads the PONGs that wait (PONGs
  // still coming after the stall limit fail the worker: "an unexpected frame
  // mid-run"), sends a heartbeat when the last PING is over a second old;
  // then whether the daemon said it is available and refused no tile of
  // this block.
  bool isUsable(int64_t nowMicros) override;
  // Sends TILE: false, sending nothing, at the daemon's depth, once lost,
  // when the daemon did not start the block, or while a tile whose written
  // slice overlaps this one's is in flight (until it is collected). A
  // control link that is closed or whose send failed fails the worker
  // ("lost the connection").
  bool issueTile(const std::shared_ptr<ParTile>& tile, ParChunk& block, SourceView text,
                 ParLayout* layout) override;
  // The results link's socket handle; -1 when it is none or closed.
  int64_t waitHandle() override;
  std::string describe() const override;

  // The name text as it stands, without connecting: for another thread.
  std::shared_ptr<const std::string> currentName() const;
  // Runs the handshake (once), then: the daemon's MACHINE equals this
  // machine's identity, both non-empty.
  bool isOwnMachine();
  // Gives up on the daemon: logs "par: remote <host>: <message>" under
  // OT_PAR_REPORT, closes both links, empties the name, marks the worker
  // lost and hands the tiles in flight back in their sending order. False.
  bool failRemote(std::string_view message);

  // --- The heartbeat, as the monitor's poller drives it.
  bool controlLinkOpen() const;
  // One PING (kind 0 heartbeat, 1 upload probe with padBytes of PAD); true
  // when the whole frame was written.
  bool sendPing(uint8_t kind, uint32_t padBytes);
  // Reads frames until a PONG came: false, without failing the worker, when
  // none came within a reply wait; false when a read failed the worker.
  bool awaitPong();

  // --- What the daemon said, for reports and the monitor's feed (any thread).
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  int64_t vramTotal() const { return vramTotal_.load(std::memory_order_relaxed); }
  int64_t vramFree() const { return vramFree_.load(std::memory_order_relaxed); }
  int64_t ramTotal() const { return ramTotal_.load(std::memory_order_relaxed); }
  int64_t ramFree() const { return ramFree_.load(std::memory_order_relaxed); }
  int64_t roundTripMicros() const { return roundTripMicros_.load(std::memory_order_relaxed); }
  bool available() const { return available_.load(std::memory_order_relaxed); }
  int32_t queued() const { return queued_.load(std::memory_order_relaxed); }
  int64_t lastPongMicros() const { return lastPongMicros_.load(std::memory_order_relaxed); }
  int64_t uploadRate() const { return uploadRate_; }  // bytes per microsecond

 private:
  friend struct RemoteWorkerAccess;  // tests reach the state a block would set

  int64_t now() const { return timing_.clock(); }

  // remote_handshake.cpp: both links and the link test, once per worker.
  bool remoteHandshake();
  bool measureLink();

  // remote_heartbeat.cpp.
  // A reply frame (at most kReplyFrameMax) whole within timeoutMs.
  std::optional<std::vector<uint8_t>> receiveReply(TlsStream& link, FrameWord& kind,
                                                   int32_t timeoutMs);
  void notePong(std::span<const uint8_t> payload);
  // One frame that must be a PONG; any other outcome fails the worker.
  bool readPong();
  // The next control-link frame that is not a PONG, whole within timeoutMs
  // of the call and within the stall limit of its header (PONGs are noted
  // on the way, and do not restart the wait). None either when nothing
  // came in time, the link still open and the worker not failed (the
  // caller decides, and treats the link as out of step), or when the link
  // ended, stalled or sent a frame over the cap: the worker is then failed
  // ("lost the connection").
  std::optional<std::vector<uint8_t>> readReply(FrameWord& kind, int32_t timeoutMs);
  // The reply of a block exchange, of the wanted kind. Nothing in time or
  // another kind fails the worker: frames carry no request number, so a late
  // reply would be taken for the next request's.
  std::optional<std::vector<uint8_t>> awaitBlockReply(FrameKind wanted, int32_t timeoutMs);

  // remote_tiles.cpp.
  // The tile's slice of a written, sliced array or named buffer shares an
  // element with that of a tile in flight: sent now, its TILE would carry
  // the program's bytes of it from before that tile's result, and its own
  // result would bring them back over that one's. It waits for it.
  bool overlapsWrittenInFlight(const ParTile& tile, const ParLayout& layout) const;
  void computeSliceHashes(ParTile& tile, ParChunk& block, const ParLayout& layout);
  bool sendTile(const std::shared_ptr<ParTile>& tile, ParChunk& block, const ParLayout& layout);

  // remote_results.cpp.
  // One DONE into `payload` (which the answer's views point into), begun
  // within the stall limit and from its first byte coming at the floor rate
  // (frame_floor.h) in windows of the stall limit: a DONE of up to a
  // window's share (30 MiB at the default limit) whole within one. None
  // once it failed the worker: "the daemon sent no result in time" when it
  // did not begin or fell behind, "lost the results link" when the link
  // ended or carried another kind.
  std::optional<Done> receiveDone(std::vector<uint8_t>& payload);
  // Reads one DONE and acts on it; false once it failed the worker.
  bool readResultFrame();
  std::shared_ptr<ParTile> readTileResult(const Done& done);
  // A tile whose result cannot be applied (`why`): nothing of it written, it
  // goes to returnedTiles for the program to run elsewhere, its result not
  // counted for sampling; reported once a block. Answers none, the tile
  // being no finished one.
  std::shared_ptr<ParTile> handBackTile(std::shared_ptr<ParTile> tile, const char* why);
  // The verify mode samples the result being read, the tilesThisBlock_-th.
  bool shouldVerifyTile() const;
  // Some results of a block of this source would be checked on the CPU (the
  // worker's verify mode, or a wrong result seen before).
  bool resultsChecked(SourceView text) const;
  // Waits for the results link to turn readable: false, the worker failed,
  // when it is closed or the stall limit passed since lastResultMicros_ (a
  // daemon that holds its tiles without a word, or with DONEs that answer
  // none, would otherwise hold this thread).
  bool awaitResultFrame();
  // Reads the DONE of every tile in `stale` (sent for a block that is over)
  // and drops them, each begun within the stall limit of the one before and
  // read as receiveDone reads it; false once that failed the worker.
  bool dropStaleTiles(ParTiles& stale);

  // --- The daemon and its links.
  const std::string host_;  // as given: a name or a dotted address
  const uint16_t port_;
  const RemoteTiming timing_;
  std::unique_ptr<TlsStream> controlLink_;  // none until the handshake opens it
  std::unique_ptr<TlsStream> resultsLink_;  // carries DONE frames

  // --- Figures of the daemon's HELLO (kept through a failure).
  std::atomic<int64_t> vramTotal_{0};
  std::atomic<int64_t> vramFree_{0};
  std::atomic<int64_t> ramTotal_{0};
  std::atomic<int64_t> ramFree_{0};
  std::optional<std::string> machine_;       // MACHINE, none when absent
  int32_t daemonDepth_ = kDaemonDepthMax;    // DEPTH: tiles it takes in flight
  int64_t daemonFloor_ = kDaemonFloorMin;    // FLOOR: smallest tile in items

  // --- State of the connection.
  SharedText nameText_;                    // replaced, never changed in place
  std::atomic<bool> connectTried_{false};  // the handshake ran; never cleared
  std::atomic<bool> lost_{false};          // failRemote ran; never cleared

  // --- Heartbeat and link test.
  std::atomic<int64_t> roundTripMicros_{0};
  int64_t uploadRate_ = 0;  // bytes per microsecond
  int64_t lastPingMicros_ = 0;
  std::atomic<int64_t> lastPongMicros_{0};
  uint64_t pongsRead_ = 0;  // awaitPong waits for this to move, not for a time to differ
  std::atomic<bool> available_{true};  // AVAILABLE of the last PONG
  std::atomic<int32_t> queued_{0};     // QUEUED of the last PONG

  // --- The offer and the sources (source texts are compared by identity:
  // the same text object, never an equal copy).
  SourceView offeredSource_;   // last asked about with HOLDS
  uint8_t offerAnswer_ = 0;    // whether the daemon took it
  int64_t learnedFloor_ = 0;   // items, from the link's speed
  SourceView hashedSource_;    // whose content hash sourceHash_ is
  uint64_t sourceHash_ = 0;

  // --- The current block (set by prepareBlock, dropped by endBlock).
  ParChunk* block_ = nullptr;
  // A copy of the layout it was prepared with: a caller may move its own
  // between the calls of one block.
  std::optional<ParLayout> layout_;
  bool blockRunning_ = false;  // the daemon started it: its tiles may go
  SourceView currentSource_;
  int64_t kernelMicros_ = 0;  // KERNELUS summed over its results
  int64_t itemsDone_ = 0;
  bool wrongResult_ = false;  // the daemon returned a wrong result: never usable again
  bool exactSource_ = false;  // its results may be compared with the CPU's
  VerifyMode verifyMode_ = verifyMode();
  // Results examined for sampling, the one being read included; one handed
  // back is not counted, so a check it was due falls to the next.
  int32_t tilesThisBlock_ = 0;
  bool resending_ = false;      // a missed tile goes again with every slice present
  bool refused_ = false;  // a tile was refused for device memory: not usable this block
  bool handedBack_ = false;  // a result was handed back this block (reported once)
  TileSendCounts sendCounts_;  // what its tiles and DATA moved and did not
  // The longest DONE a tile in flight can need, fixed when it was sent.
  uint32_t resultFrameMax_ = 0;
  // When the last DONE that finished a tile in flight or handed one back
  // came, or the first tile went out with none in flight: pollTile and
  // drain fail the worker once tiles have waited past the stall limit.
  int64_t lastResultMicros_ = 0;

  // --- Tiles and what the client remembers of the daemon's caches (fresh
  // with every handshake, so nothing outlives the worker object).
  int32_t tilesInFlight_ = 0;
  ParTiles inFlight_;       // sent and not yet answered, in sending order
  ParTiles doneTiles_;      // answered, not yet handed out by pollTile
  ParTiles returnedTiles_;  // handed back, until takeOrphanTiles
  HeldSlices heldSlices_;                   // slice key -> content hash held there
  std::vector<uint64_t> sentSourceHashes_;  // kernel sources already sent
};

}  // namespace ot
