// The daemon's connection handler in this process over loopback TLS, with a
// fake GPU worker whose tiles take no time, in one run:
// - a tile's way through it (TILE read, slices into the block and the
//   cache, issue, poll, the result body, the session queue, the results
//   link): 4 KiB of x and 4 KiB of y in, 4 KiB of y out per tile, three
//   tiles kept outstanding, TILE to DONE p50 and p99 and tiles per second,
//   and the same one tile at a time; beside a PING carrying as many bytes
//   and its PONG, one at a time; and one tile and one PING taking turns, so
//   that the tile and its reference meet the same load on the machine;
// - the wake-ups each costs: the process's voluntary context switches (every
//   time one of its threads, the daemon's or the program's, went to sleep)
//   per tile and per PING;
// - a program's opening (two TLS links and six frames: HELLO, AUTH, OK,
//   HELLO, RESULTS, OK) beside two bare TLS handshakes with the daemon.
// Prints the figures and the ratios at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "daemon/testing/in_process_daemon.h"
#include "daemon/testing/latency_spread.h"
#include "daemon/testing/scripted_program.h"
#include "daemon/testing/table_block.h"
#include "par/testing/fake_gpu_worker.h"
#include "protocol/heartbeat.h"
#include "protocol/tile_messages.h"
#include "runtime/testing/capture_stdout.h"

namespace {

using Clock = std::chrono::steady_clock;
using ot::testing::Bytes;
using ot::testing::micros;
using ot::testing::Spread;
using ot::testing::spread;

constexpr int64_t kTileItems = 1024;  // 4 KiB of floats
constexpr int64_t kTiles = 3000;
constexpr int kOpenings = 100;

struct TileRun {
  Spread latency;
  double tilesPerSecond = 0;
  double sleepsPerTile = 0;
  bool ok = true;
};

// Times any thread of the process went to sleep so far.
int64_t sleepsSoFar() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Keeps `depth` tiles outstanding: a TILE goes out whenever a DONE comes in.
TileRun runTiles(ot::testing::ProgramLinks& links, const std::vector<Bytes>& tiles, int depth) {
  TileRun run;
  std::vector<Clock::time_point> sent(tiles.size());
  std::vector<double> latencies;
  size_t next = 0;
  const int64_t sleepsBefore = sleepsSoFar();
  const Clock::time_point start = Clock::now();
  auto sendNext = [&] {
    sent[next] = Clock::now();
    run.ok = run.ok && links.control->send(ot::FrameKind::Tile, tiles[next]);
    ++next;
  };
  while (next < tiles.size() && next < static_cast<size_t>(depth)) sendNext();
  for (size_t done = 0; done < tiles.size() && run.ok; ++done) {
    std::optional<Bytes> body = links.nextDone(10000);
    if (!body) {
      run.ok = false;
      break;
    }
    const int64_t index = ot::readDone(*body).index;
    latencies.push_back(micros(Clock::now() - sent[static_cast<size_t>(index) % tiles.size()]));
    if (next < tiles.size()) sendNext();
  }
  run.tilesPerSecond = static_cast<double>(tiles.size()) / (micros(Clock::now() - start) / 1e6);
  run.sleepsPerTile = static_cast<double>(sleepsSoFar() - sleepsBefore) / static_cast<double>(tiles.size());
  run.latency = spread(latencies);
  return run;
}

struct PingRun {
  Spread latency;
  double sleepsPerPing = 0;
};

// One PING and its PONG; the round trip in microseconds, or none.
std::optional<double> pingOnce(ot::testing::ProgramLinks& links, const Bytes& ping) {
  const Clock::time_point at = Clock::now();
  if (!links.control->send(ot::FrameKind::Ping, ping) || !links.expect(ot::FrameKind::Pong)) {
    return std::nullopt;
  }
  return micros(Clock::now() - at);
}

PingRun pingPong(ot::testing::ProgramLinks& links, uint32_t padBytes, int count) {
  std::vector<double> latencies;
  const Bytes ping = ot::pingPayload({.sent = 1, .padBytes = padBytes});
  const int64_t sleepsBefore = sleepsSoFar();
  for (int i = 0; i < count; ++i) {
    std::optional<double> roundTrip = pingOnce(links, ping);
    if (!roundTrip) break;
    latencies.push_back(*roundTrip);
  }
  return {spread(latencies), static_cast<double>(sleepsSoFar() - sleepsBefore) / count};
}

struct Turns {
  Spread tile;
  Spread ping;
  bool ok = true;
};

// One tile, then one PING of the tile's size, and again, each waited for
// before the next goes out.
Turns takeTurns(ot::testing::ProgramLinks& links, const std::vector<Bytes>& tiles) {
  Turns turns;
  std::vector<double> tileLatencies;
  std::vector<double> pingLatencies;
  const Bytes ping = ot::pingPayload({.sent = 1, .padBytes = static_cast<uint32_t>(tiles[0].size())});
  for (const Bytes& tile : tiles) {
    const Clock::time_point at = Clock::now();
    if (!links.control->send(ot::FrameKind::Tile, tile) || !links.nextDone(10000)) {
      turns.ok = false;
      break;
    }
    tileLatencies.push_back(micros(Clock::now() - at));
    std::optional<double> roundTrip = pingOnce(links, ping);
    if (!roundTrip) {
      turns.ok = false;
      break;
    }
    pingLatencies.push_back(*roundTrip);
  }
  turns.tile = spread(tileLatencies);
  turns.ping = spread(pingLatencies);
  return turns;
}

}  // namespace

int main() {
  auto fake = std::make_shared<ot::FakeGpuWorker>("fake:gpu");
  fake->setTileBody([](ot::ParChunk&, ot::ParLayout*, ot::ParTile&) {});
  ot::testing::InProcessDaemon daemon({fake});
  auto quiet = std::make_unique<ot::testing::CaptureStdout>();  // the daemon's own lines
  if (!daemon.start()) {
    quiet->finish();
    std::printf("otd_connection_bench: the daemon did not start\n");
    return 1;
  }

  // Tiles: the block over kTiles tiles, every TILE payload made beforehand.
  ot::testing::TableBlock block(kTiles * kTileItems, "otd_connection_bench");
  ot::testing::OfferedBlock offered(block, kTiles * kTileItems);
  std::optional<ot::testing::ProgramLinks> links = ot::testing::ProgramLinks::open(daemon.port());
  bool ok = links && offered.valid() &&
            ot::testing::prepareBlock(*links, offered, kTileItems) == std::optional<uint8_t>(1);
  std::vector<Bytes> tiles;
  for (int64_t t = 0; ok && t < kTiles; ++t) {
    tiles.push_back(offered.tile(t, t * kTileItems, (t + 1) * kTileItems));
  }
  TileRun deep;
  TileRun single;
  PingRun ping;
  Turns turns;
  if (ok) {
    runTiles(*links, std::vector<Bytes>(tiles.begin(), tiles.begin() + 300), 3);  // warm
    deep = runTiles(*links, tiles, 3);
    single = runTiles(*links, tiles, 1);
    pingPong(*links, static_cast<uint32_t>(tiles[0].size()), 300);  // warm
    ping = pingPong(*links, static_cast<uint32_t>(tiles[0].size()), 3000);
    turns = takeTurns(*links, tiles);
    ok = deep.ok && single.ok && turns.ok;
    links->control->send(ot::FrameKind::Finish);
    links->ping();
  }
  if (links) {
    links->control->close();
    links->results->close();
  }

  // Openings against bare TLS handshakes, alternating.
  std::vector<double> openings;
  std::vector<double> bare;
  for (int i = 0; ok && i < kOpenings; ++i) {
    Clock::time_point at = Clock::now();
    std::optional<ot::testing::ProgramLinks> opened = ot::testing::ProgramLinks::open(daemon.port());
    openings.push_back(micros(Clock::now() - at));
    ok = opened.has_value();
    if (opened) {
      opened->control->close();
      opened->results->close();
    }
    at = Clock::now();
    auto first = ot::testing::ScriptedPeer::connectTo("127.0.0.1", daemon.port());
    auto second = ot::testing::ScriptedPeer::connectTo("127.0.0.1", daemon.port());
    bare.push_back(micros(Clock::now() - at));
    ok = ok && first && second;
  }
  daemon.connectionsEnded(20000);
  quiet->finish();
  if (!ok) {
    std::printf("otd_connection_bench: a run failed\n");
    return 1;
  }

  const Spread opening = spread(openings);
  const Spread handshakes = spread(bare);
  std::printf("per tile, 3 outstanding:  TILE->DONE p50 %8.1f us  p99 %8.1f us  %8.0f tiles/s  %.2f sleeps/tile\n",
              deep.latency.p50, deep.latency.p99, deep.tilesPerSecond, deep.sleepsPerTile);
  std::printf("per tile, 1 outstanding:  TILE->DONE p50 %8.1f us  p99 %8.1f us  %8.0f tiles/s  %.2f sleeps/tile\n",
              single.latency.p50, single.latency.p99, single.tilesPerSecond, single.sleepsPerTile);
  std::printf("reference PING/PONG (%zu B): round trip p50 %8.1f us  p99 %8.1f us  %.2f sleeps/ping\n",
              tiles[0].size(), ping.latency.p50, ping.latency.p99, ping.sleepsPerPing);
  std::printf("  one tile at a time against the round trip: %.2fx\n", single.latency.p50 / ping.latency.p50);
  std::printf("taking turns, one tile:   TILE->DONE p50 %8.1f us  p99 %8.1f us\n", turns.tile.p50,
              turns.tile.p99);
  std::printf("taking turns, reference PING/PONG: round trip p50 %8.1f us  p99 %8.1f us\n",
              turns.ping.p50, turns.ping.p99);
  std::printf("  one tile against the round trip beside it: %.2fx (aim <= 1.6x)\n",
              turns.tile.p50 / turns.ping.p50);
  std::printf("opening (2 links, 6 frames):  p50 %8.1f us  p99 %8.1f us\n", opening.p50, opening.p99);
  std::printf("reference 2 bare TLS handshakes: p50 %8.1f us  p99 %8.1f us\n", handshakes.p50,
              handshakes.p99);
  std::printf("  opening against the handshakes: %.2fx\n", opening.p50 / handshakes.p50);
  return 0;
}
