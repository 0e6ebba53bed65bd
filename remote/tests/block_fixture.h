// Test fixture of the remote worker's block tests: a worker connected to the
// fake daemon, test blocks over small integer arrays with their layouts, and
// the daemon's side of each exchange run on a thread of the test's while the
// worker's side runs on the test's own. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "par/layout.h"
#include "protocol/tile_records.h"
#include "remote/remote_worker.h"
#include "remote/testing/fake_daemon.h"
#include "remote/testing/remote_worker_access.h"
#include "remote/testing/test_block.h"
#include "remote/tests/remote_fixture.h"
#include "runtime/base/content_hash.h"

namespace ot::testing {

// Runs the daemon's side on a thread while the program's side runs here;
// gives both results, the program's first.
template <class DaemonSide, class ProgramSide>
auto bothSides(DaemonSide daemonSide, ProgramSide programSide) {
  auto daemonResult = std::async(std::launch::async, daemonSide);
  auto programResult = programSide();
  return std::make_pair(std::move(programResult), daemonResult.get());
}

// A test block over n items, x = 0, 1, 2, ... and y = 1, 1, ..., and its
// layout over the whole range.
struct Block {
  std::shared_ptr<TestArrays> arrays = std::make_shared<TestArrays>();
  std::unique_ptr<TestBlock> block;
  SourceView text;
  ParLayout layout;

  Block(SourceView source, int64_t n, int32_t scale = 3, int64_t wholeItems = 0,
        int64_t bufferItems = 0) {
    arrays->x.resize(static_cast<size_t>(n));
    std::iota(arrays->x.begin(), arrays->x.end(), 0);
    arrays->y.assign(static_cast<size_t>(n), 1);
    arrays->w.assign(static_cast<size_t>(wholeItems), 7);
    arrays->g.assign(static_cast<size_t>(bufferItems), 5);
    text = source;
    block = std::make_unique<TestBlock>(text, arrays, scale);
    std::optional<ParLayout> built = buildLayout(*block, text, 0, n, 0, n);
    EXPECT_TRUE(built) << "header: " << headerLine(text);
    if (built) layout = *built;
  }
  explicit Block(int64_t n) : Block(testSource(kScaleHeader), n) {}
};

// The bytes of y[first, end) as the daemon would send them back.
inline std::span<const uint8_t> bytesOf(const std::vector<int32_t>& v, int64_t first, int64_t end) {
  return {reinterpret_cast<const uint8_t*>(v.data() + first), static_cast<size_t>(end - first) * 4};
}

// A daemon's DONE for a tile of a kScaleHeader block: y's result record
// computed from the arrays as they are, and the tile's sum of x as one
// partial set.
inline Bytes scaleResult(const TestArrays& arrays, int32_t scale, int64_t index, int64_t lo,
                         int64_t hi, uint64_t kernelMicros = 0) {
  std::vector<int32_t> y(arrays.y.begin() + lo, arrays.y.begin() + hi);
  int64_t sum = 0;
  for (int64_t i = lo; i < hi; ++i) {
    y[static_cast<size_t>(i - lo)] = arrays.x[static_cast<size_t>(i)] * scale + y[static_cast<size_t>(i - lo)];
    sum += arrays.x[static_cast<size_t>(i)];
  }
  Bytes slices;
  const std::span<const uint8_t> bytes = bytesOf(y, 0, hi - lo);
  appendResultSliceRecord(slices, lo, hi, bytes, contentHash(bytes.data(), bytes.size()));
  const Bytes parts = le64(static_cast<uint64_t>(sum));
  return doneResultPayload(index, slices, DoneParts{parts, 1}, kernelMicros);
}

// Waits for the results link to have a frame, then lets the worker read it.
inline std::shared_ptr<ParTile> nextResult(ParRemoteWorker& w) {
  TlsStream* link = RemoteWorkerAccess::resultsLink(w);
  if (link == nullptr) return nullptr;
  EXPECT_TRUE(streamWaitReadable(*link, 5000));
  return w.pollTile();
}

class BlockTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    unsetenv("OT_PAR_VERIFY");
  }
  void TearDown() override {
    for (const std::shared_ptr<ParRemoteWorker>& w : workers) RemoteWorkerAccess::forgetTiles(*w);
  }

  // A worker connected to the fake daemon, which is then idle; verification
  // off unless a test turns it on.
  std::shared_ptr<ParRemoteWorker> connect(const Hello& hello = daemonHello(),
                                           RemoteTiming timing = kTestTiming) {
    auto w = std::make_shared<ParRemoteWorker>("127.0.0.1", port(), timing);
    auto [name, opened] =
        bothSides([&] { return daemon.serveOpening(hello); }, [&] { return w->name(); });
    EXPECT_TRUE(opened);
    EXPECT_FALSE(name.empty());
    RemoteWorkerAccess::setVerifyMode(*w, VerifyMode::Off);
    workers.push_back(w);
    return w;
  }

  // prepareBlock with the daemon asking for `need` and answering `answer`.
  bool prepare(ParRemoteWorker& w, Block& b, int64_t tileItems, std::vector<NeedEntry> need = {},
               Answer answer = {.taken = 1}) {
    auto [started, seen] = bothSides(
        [&] { return daemon.servePreparation(need, answer); },
        [&] { return w.prepareBlock(*b.block, b.text, &b.layout, tileItems); });
    lastPreparation = seen;
    return started;
  }

  // The tile's TILE as the daemon reads it.
  std::optional<Tile> receivedTile() {
    lastTile = daemon.expectControl(FrameKind::Tile);
    if (!lastTile) return std::nullopt;
    return readTile(*lastTile);
  }

  // Issues the tile of the block and has the daemon read its TILE.
  bool issueAndReceive(ParRemoteWorker& w, Block& b, const std::shared_ptr<ParTile>& tile) {
    return w.issueTile(tile, *b.block, b.text, &b.layout) && receivedTile().has_value();
  }

  FakeDaemon daemon{listener};
  std::vector<std::shared_ptr<ParRemoteWorker>> workers;  // connect()'s
  std::optional<FakeDaemon::Preparation> lastPreparation;
  std::optional<Bytes> lastTile;
};

}  // namespace ot::testing
