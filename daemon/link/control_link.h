// An authenticated program's control link on the daemon: its state (the
// session its results go to, the tile watch, the running block with its
// layout and worker, the tiles pending and in flight) and the pass loop
// that issues and collects tiles, waits for the link or the watch, and
// hands each frame to its handler (block_handlers.h). Everything here runs
// on the connection's own thread; the watch, the session queue, the cache
// and the store take their own locks inside their operations, and gpuLock
// is held across passes while the link owns the GPUs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/blocks/block_memory_budget.h"
#include "daemon/blocks/remote_chunk.h"
#include "daemon/sessions/remote_session.h"
#include "daemon/state/daemon_state.h"
#include "daemon/state/gpu_workers.h"
#include "daemon/stores/kernel_source_store.h"
#include "daemon/stores/slice_store_queue.h"
#include "daemon/tiles/tile_slices.h"
#include "daemon/tiles/tile_watch.h"
#include "par/layout.h"
#include "par/worker.h"
#include "runtime/net/event_queue.h"
#include "runtime/tls/tls_stream.h"

namespace ot {

// Peer texts (block names, VERSION) are cut to this many bytes in log lines.
inline constexpr size_t kLoggedNameMax = 200;

struct ControlLink {
  ControlLink(DaemonState& state, TlsStream& stream, const GpuWorkers& gpus,
              uint64_t connectionNumber, SessionRef session)
      : state(state), stream(stream), gpus(gpus), connectionNumber(connectionNumber),
        session(std::move(session)) {}
  ControlLink(const ControlLink&) = delete;
  ControlLink& operator=(const ControlLink&) = delete;

  DaemonState& state;
  TlsStream& stream;
  const GpuWorkers& gpus;
  const uint64_t connectionNumber;
  const SessionRef session;
  int64_t dieAfter = -1;  // TILE frames let in before the link drops; -1: never
  EventQueueRef events;   // watches the link's socket; the watch wakes it
  TileWatchRef watch;     // none when it could not be started
  // False only right after a wait on the event queue that saw the link's
  // socket quiet: no byte has come since the test before that wait.
  bool linkMayBeReady = true;
  LinkSources sources;    // the source texts this link has sent
  // The received frames' payloads, reused; a spare one of an earlier link
  // to start with when there is one.
  ByteBuffer frameBuffer;
  // The cache stores of large tiles' slices, made while the next frame is
  // read; every frame is handled, and every finished tile's result stored,
  // only once they are in.
  SliceStoreQueue sliceStores;

  // The running block: set together by a PREPARE a worker took, dropped by
  // FINISH (a block runs exactly while blockWorker is set).
  std::shared_ptr<ParRemoteChunk> block;
  BlockMemoryReservation blockMemory;  // what block's copies were filled with
  // A long HOLDS or PREPARE in frameBuffer, from its header until handled
  // (kUnchargedDescriptionMax).
  BlockMemoryReservation descriptionMemory;
  // What frameBuffer keeps past kIdleFrameBufferSmallBytes while the link
  // runs no block, in DaemonState::idleFrameBuffers.
  BlockMemoryReservation idleFrameMemory;
  std::unique_ptr<ParLayout> layout;  // the worker keeps its address
  std::shared_ptr<ParWorker> blockWorker;
  bool watchFlag = false;   // the watch waits for the block's tiles
  uint32_t sourceFnv = 0;   // of the block's source, opening its cache keys
  int64_t blockItems = 0;   // PREPARE's N
  int64_t tileItems = 0;    // PREPARE's TILE
  uint32_t tileFrameMax = 0;  // the longest TILE of the block (control_frame_rules.h)
  BlockCacheCounters counters;

  std::deque<std::shared_ptr<ParTile>> pending;  // received, not yet issued
  int32_t inFlight = 0;                          // issued, not yet collected
  int64_t tilesReceived = 0;                     // over every block of the link

  // Tiles the watch saw finish that pollTile has not handed back yet, and
  // since when the oldest of them is overdue (0: none is).
  uint32_t finishedUncollected = 0;
  int64_t overdueSinceMicros = 0;

  bool runsBlock() const { return blockWorker != nullptr; }
  std::string blockName() const;  // printable, for log lines
};

// The pass loop: returns when the link is to end (the stream closed, a
// handler or a check ended it, or its session was ended for leaving its
// results unread longest at the daemon-wide result bound). The caller then
// runs endControlLink.
void serveControlLink(ControlLink& link);

// The end of an authenticated link: stops the watch, closes the event queue,
// drains and ends a running block (its drained tiles send no DONE), hands
// its frame buffers to the spare ones (spare_frame_buffers.h), gives the GPUs
// back, closes the stream and the session (the results link sends
// what is queued and ends; one that has not within the send stall limit is
// cut off) and logs "otd: the program went away".
void endControlLink(ControlLink& link);

// --- Steps the handlers share.

// Queues a DONE body on the session; false, after its log line, when the
// session's bounds refuse it (the link must end).
bool queueResult(ControlLink& link, std::vector<uint8_t> body);

// Issues pending tiles while the worker takes them, then collects finished
// ones (with the watch flag only those the watch counted); false when the
// link must end (a stuck tile, a full session queue).
bool issueAndCollect(ControlLink& link);

// Ends the running block as FINISH does: waits for the watch, sends the
// results of every tile that finished (before and after the drain), drains
// and ends the block on its worker and drops it; the GPUs stay owned. False
// when the link must end.
bool finishRunningBlock(ControlLink& link);

}  // namespace ot
