/*
 * Measures the two reference timings for the tile bench over loopback TLS ends opened on the
 * caller's listener. rawTlsSeconds opens a fresh link for each pass and streams plain tile-sized
 * writes to a reader thread. protocolOnlySeconds opens a control link and a results link once.
 * Each of its passes then runs the daemon's end and the results reader on threads of their own
 * while the calling thread sends the TILEs. Both keep the fastest pass and return -1 as soon as
 * any pass fails. KeptMemory carries every buffer the protocol ends write from one pass to the
 * next, so later passes write into memory the earlier ones already touched.
 */
#include "remote/bench/tile_references.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "protocol/byte_cursor.h"
#include "protocol/catalogue.h"
#include "protocol/tile_messages.h"
#include "protocol/tile_records.h"
#include "runtime/base/content_hash.h"
#include "runtime/frame/frame.h"
#include "runtime/tls/tls_stream.h"

namespace ot::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Every blocking read and frame receive is given this many milliseconds, so a stalled end ends its
// pass instead of waiting without bound.
constexpr int32_t kWaitMs = 30000;
constexpr int kTimedPasses = 3;

double secondsSince(Clock::time_point at) {
  return std::chrono::duration<double>(Clock::now() - at).count();
}

// One link to the listener after both handshakes: the end that connected
// (the program's) and the one accepted (the daemon's); null ends when it
// could not be opened.
struct Link {
  std::unique_ptr<ScriptedPeer> program;
  std::unique_ptr<ScriptedPeer> daemon;
  bool open() const { return program != nullptr && daemon != nullptr; }
};

// The accept has to be waiting while connectTo proceeds, since both ends take part in the
// handshakes, so it runs on its own thread. The join settles both fields before the link is
// returned. Either end left null makes open() false.
Link openLink(ScriptedListener& listener) {
  Link link;
  std::thread accepting([&] { link.daemon = listener.accept(10000); });
  link.program = ScriptedPeer::connectTo("127.0.0.1", listener.port());
  accepting.join();
  return link;
}

// Gives the bytes of items [lo, hi) of a float array; for example lo = 1024 and hi = 2048 give
// 4096 bytes starting 4096 bytes in.
std::span<const uint8_t> itemBytes(const float* array, int64_t lo, int64_t hi) {
  return {reinterpret_cast<const uint8_t*>(array + lo), static_cast<size_t>(hi - lo) * sizeof(float)};
}

// Everything the protocol-only ends write, kept from pass to pass: the
// block's copies of x and y, the cache's, and each end's frame buffers.
struct KeptMemory {
  // Each copy is a whole array's size, so a slice at any offset the daemon's checks accept fits in
  // it.
  explicit KeptMemory(size_t arrayBytes)
      : block{std::vector<uint8_t>(arrayBytes), std::vector<uint8_t>(arrayBytes)},
        cache{std::vector<uint8_t>(arrayBytes), std::vector<uint8_t>(arrayBytes)} {}
  std::array<std::vector<uint8_t>, 2> block;  // x's, y's
  std::array<std::vector<uint8_t>, 2> cache;
  std::vector<uint8_t> tileSent, doneSent;
  ot::ByteBuffer tileReceived, doneReceived;
};

// The program's end of the control link: per tile a hash of each slice
// and one TILE with both, present.
bool sendTiles(TlsStream& control, const std::vector<float>& x, const std::vector<float>& y,
               int64_t tileItems, std::vector<uint8_t>& frame) {
  // Integer division drops a trailing partial tile; protocolOnlySeconds uses the same division, so
  // the sender, the daemon end and the results end agree on the count.
  const auto tiles = static_cast<int64_t>(x.size()) / tileItems;
  for (int64_t t = 0; t < tiles; ++t) {
    const int64_t lo = t * tileItems;
    const int64_t hi = lo + tileItems;
    // assign replaces the contents of the kept frame and reuses its capacity from earlier tiles
    // and passes.
    const std::vector<uint8_t> head = beginTile(t, lo, hi, 0);
    frame.assign(head.begin(), head.end());
    for (const float* array : {x.data(), y.data()}) {
      const std::span<const uint8_t> slice = itemBytes(array, lo, hi);
      // The record's offset is in bytes (lo items times 4), and the hash covers exactly the bytes
      // sent, so the daemon's hash check passes.
      appendPresentSlice(frame, static_cast<uint64_t>(lo) * sizeof(float),
                         contentHash(slice.data(), slice.size()), slice);
    }
    finishTile(frame);
    if (!sendFrame(control, kindWord(FrameKind::Tile), frame)) return false;
  }
  return true;
}

// The daemon's end: each TILE's slices checked, copied into the block and
// the cache, y's slice hashed and sent back in a DONE on the results link.
bool serveTiles(TlsStream& control, TlsStream& results, int64_t tiles, KeptMemory& kept) {
  for (int64_t t = 0; t < tiles; ++t) {
    FrameWord kind{};
    const std::optional<std::span<const uint8_t>> payload =
        receiveFrameInto(control, kind, kWaitMs, kFrameCapAfterAuth, kept.tileReceived);
    if (!payload || kindOf(kind) != FrameKind::Tile) return false;
    const Tile tile = readTile(*payload);
    if (!tile.slices) return false;
    ByteCursor cursor(*tile.slices);
    std::span<const uint8_t> result;
    // kept.block has two entries, so exactly two records are read, x's and then y's, in the order
    // sendTiles appended them.
    for (size_t a = 0; a < kept.block.size(); ++a) {
      const std::optional<SliceRecord> record = readSliceRecord(cursor);
      const size_t arrayBytes = kept.block[a].size();
      // Every check runs before either memcpy: the bytes must match the stated length, the offset
      // must lie within the array, and the length within what remains. Writing it as arrayBytes -
      // offset keeps offset + length from overflowing. The content hash must also match.
      if (!record || record->bytes.size() != record->length || record->offset > arrayBytes ||
          record->length > arrayBytes - record->offset ||
          contentHash(record->bytes.data(), record->bytes.size()) != record->hash) {
        return false;
      }
      uint8_t* inBlock = kept.block[a].data() + record->offset;
      std::memcpy(inBlock, record->bytes.data(), record->bytes.size());
      std::memcpy(kept.cache[a].data() + record->offset, record->bytes.data(), record->bytes.size());
      // After the loop this still points at the last slice copied into the block, y's, which
      // becomes the result.
      result = {inBlock, record->bytes.size()};  // y's, the last
    }
    // The DONE echoes the tile's index and item range, so readResults can place the bytes without
    // state of its own.
    const std::vector<uint8_t> head = beginDoneResult(tile.index, 0);
    kept.doneSent.assign(head.begin(), head.end());
    appendResultSliceRecord(kept.doneSent, tile.lo, tile.hi, result,
                            contentHash(result.data(), result.size()));
    finishDoneResult(kept.doneSent, std::nullopt, 0);
    if (!sendFrame(results, kindWord(FrameKind::Done), kept.doneSent)) return false;
  }
  return true;
}

// The program's end of the results link: each DONE's slice back into y.
bool readResults(TlsStream& results, std::vector<float>& y, int64_t tiles,
                 ot::ByteBuffer& buffer) {
  for (int64_t t = 0; t < tiles; ++t) {
    FrameWord kind{};
    const std::optional<std::span<const uint8_t>> payload =
        receiveFrameInto(results, kind, kWaitMs, kFrameCapAfterAuth, buffer);
    if (!payload || kindOf(kind) != FrameKind::Done) return false;
    const Done done = readDone(*payload);
    if (!done.slices) return false;
    ByteCursor cursor(*done.slices);
    const std::optional<ResultSliceRecord> record = readResultSliceRecord(cursor);
    // first must lie in [0, end], end within y, and the byte count must equal the items times 4;
    // for example first 0 and end 1024 need exactly 4096 bytes. This keeps the memcpy inside y.
    if (!record || record->first < 0 || record->first > record->end ||
        record->end > static_cast<int64_t>(y.size()) ||
        record->bytes.size() != static_cast<size_t>(record->end - record->first) * sizeof(float)) {
      return false;
    }
    std::memcpy(y.data() + record->first, record->bytes.data(), record->bytes.size());
  }
  return true;
}

// One timed pass of rawTlsSeconds on a link of its own.
double rawTlsPass(ScriptedListener& listener, int64_t tileBytes, int64_t tiles) {
  Link link = openLink(listener);
  if (!link.open()) return -1;
  const std::vector<uint8_t> tile(static_cast<size_t>(tileBytes), 0x5a);
  std::vector<uint8_t> into(tile.size(), 0);  // written now: warm
  bool readAll = true;
  const Clock::time_point at = Clock::now();
  // The reader reads tiles times tileBytes, in tile-sized pieces, into one buffer and then writes
  // a one-byte answer. The clock stops only when the program's end reads that answer, so the time
  // covers delivery and not just queued writes.
  std::thread reading([&] {
    for (int64_t i = 0; i < tiles && readAll; ++i) {
      readAll = streamReadExact(link.daemon->stream(), into.data(), static_cast<uint32_t>(tileBytes),
                                kWaitMs);
    }
    const uint8_t answer = 1;
    readAll = readAll && streamWriteAll(link.daemon->stream(), &answer, 1);
  });
  bool wrote = true;
  for (int64_t i = 0; i < tiles && wrote; ++i) {
    wrote = streamWriteAll(link.program->stream(), tile.data(), static_cast<uint32_t>(tileBytes));
  }
  uint8_t answer = 0;
  const bool answered = wrote && streamReadExact(link.program->stream(), &answer, 1, kWaitMs);
  // The time is taken before the join, once the answer has arrived.
  const double took = secondsSince(at);
  reading.join();
  return wrote && answered && readAll ? took : -1;
}

}  // namespace

double rawTlsSeconds(ScriptedListener& listener, int64_t tileBytes, int64_t tiles) {
  double best = -1;
  for (int pass = 0; pass < kTimedPasses; ++pass) {
    const double took = rawTlsPass(listener, tileBytes, tiles);
    // A pass that failed gives -1, so one failure ends the whole measurement.
    if (took <= 0) return -1;
    best = best < 0 ? took : std::min(best, took);
  }
  return best;
}

double protocolOnlySeconds(ScriptedListener& listener, const std::vector<float>& x,
                           std::vector<float>& y, int64_t tileItems) {
  Link control = openLink(listener);
  Link results = openLink(listener);
  if (!control.open() || !results.open() || tileItems <= 0 || x.size() != y.size()) return -1;
  const auto tiles = static_cast<int64_t>(x.size()) / tileItems;
  KeptMemory kept(x.size() * sizeof(float));
  double best = -1;
  // Pass 0 is timed like the rest but never counted. It grows and writes every kept buffer, so the
  // counted passes run in warm memory.
  for (int pass = 0; pass <= kTimedPasses; ++pass) {  // the first, untimed, warms every buffer
    bool served = false;
    bool read = false;
    const Clock::time_point at = Clock::now();
    // Both threads capture by reference; each is joined before the locals or kept buffers are
    // touched again.
    std::thread daemonEnd([&] {
      served = serveTiles(control.daemon->stream(), results.daemon->stream(), tiles, kept);
    });
    std::thread resultsEnd(
        [&] { read = readResults(results.program->stream(), y, tiles, kept.doneReceived); });
    const bool sent = sendTiles(control.program->stream(), x, y, tileItems, kept.tileSent);
    // Timing stops once the results end has read every DONE; the daemon's end is joined
    // afterwards, since its last send comes before that read.
    resultsEnd.join();
    const double took = secondsSince(at);
    daemonEnd.join();
    // The return comes only after both threads are joined, so no thread outlives the captured
    // locals.
    if (!sent || !served || !read) return -1;
    if (pass > 0) best = best < 0 ? took : std::min(best, took);
  }
  return best;
}

}  // namespace ot::testing
