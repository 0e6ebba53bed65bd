// The slice cache at the daemon's level: tiles through the connection
// handler in this process over loopback TLS, a fake GPU worker whose tiles
// take no time and change nothing, three tiles kept outstanding, each tile's
// slices (x and y) all held (hash only, the daemon takes them from its
// cache) beside the same tiles with every slice present; at 4 KiB and 64 KiB
// slices, in alternating passes after one pass that fills the cache. Prints
// TILE to DONE p50 and tiles per second for both, the wire bytes per tile
// and the ratio.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/testing/latency_spread.h"
#include "daemon/testing/quiet_fake_gpu_daemon.h"
#include "daemon/testing/scripted_program.h"
#include "daemon/testing/table_block.h"
#include "protocol/tile_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using ot::testing::Bytes;
using ot::testing::micros;

constexpr int64_t kTiles = 256;
constexpr int kDepth = 3;
constexpr int kPasses = 5;

struct Pass {
  std::vector<double> latencies;
  double seconds = 0;
  bool ok = true;
};

// Every tile once, `kDepth` outstanding; a DONE that reports a miss fails
// the pass (a held slice the daemon lacked).
Pass runPass(ot::testing::ProgramLinks& links, const std::vector<Bytes>& tiles) {
  Pass pass;
  std::vector<Clock::time_point> sent(tiles.size());
  size_t next = 0;
  const Clock::time_point start = Clock::now();
  auto sendNext = [&] {
    sent[next] = Clock::now();
    pass.ok = pass.ok && links.control->send(ot::FrameKind::Tile, tiles[next]);
    ++next;
  };
  while (next < tiles.size() && next < static_cast<size_t>(kDepth)) sendNext();
  for (size_t done = 0; done < tiles.size() && pass.ok; ++done) {
    std::optional<Bytes> body = links.nextDone(10000);
    if (!body || ot::readDone(*body).miss != 0) {
      pass.ok = false;
      break;
    }
    const auto index = static_cast<size_t>(ot::readDone(*body).index);
    pass.latencies.push_back(micros(Clock::now() - sent[index]));
    if (next < tiles.size()) sendNext();
  }
  pass.seconds = micros(Clock::now() - start) / 1e6;
  return pass;
}

struct Figures {
  double p50 = 0;
  double tilesPerSecond = 0;
};

Figures figures(const std::vector<Pass>& passes) {
  std::vector<double> all;
  double seconds = 0;
  for (const Pass& p : passes) {
    all.insert(all.end(), p.latencies.begin(), p.latencies.end());
    seconds += p.seconds;
  }
  if (seconds <= 0) return {};
  return {ot::testing::spread(all).p50, static_cast<double>(all.size()) / seconds};
}

// One block over kTiles tiles of `tileItems`: present and held passes in
// turn; the figures' lines, none when a step failed.
std::optional<std::string> measure(uint16_t port, int64_t tileItems) {
  const int64_t items = kTiles * tileItems;
  ot::testing::TableBlock block(items, "otd_slice_hold_bench " + std::to_string(tileItems));
  ot::testing::OfferedBlock offered(block, items);
  std::optional<ot::testing::ProgramLinks> links = ot::testing::ProgramLinks::open(port);
  bool ok = links && offered.valid() &&
            ot::testing::prepareBlock(*links, offered, tileItems) == std::optional<uint8_t>(1);
  std::vector<Bytes> present;
  std::vector<Bytes> held;
  for (int64_t t = 0; ok && t < kTiles; ++t) {
    present.push_back(offered.tile(t, t * tileItems, (t + 1) * tileItems));
    held.push_back(offered.tile(t, t * tileItems, (t + 1) * tileItems, true));
  }
  std::vector<Pass> presentPasses;
  std::vector<Pass> heldPasses;
  if (ok) ok = runPass(*links, present).ok;  // fills the cache
  for (int p = 0; ok && p < kPasses; ++p) {
    presentPasses.push_back(runPass(*links, present));
    heldPasses.push_back(runPass(*links, held));
    ok = presentPasses.back().ok && heldPasses.back().ok;
  }
  if (links) {
    links->control->send(ot::FrameKind::Finish);
    links->ping();
    links->control->close();
    links->results->close();
  }
  if (!ok) return std::nullopt;
  const Figures h = figures(heldPasses);
  const Figures a = figures(presentPasses);
  char text[512];
  std::snprintf(text, sizeof text, "%3lld KiB slices, all held:    TILE->DONE p50 %8.1f us  %8.0f tiles/s  (%zu B a TILE)\n"
                "%3lld KiB slices, all present: TILE->DONE p50 %8.1f us  %8.0f tiles/s  (%zu B a TILE)\n"
                "  held against present: p50 %.2fx, tiles/s %.2fx\n",
                static_cast<long long>(tileItems * 4 / 1024), h.p50, h.tilesPerSecond, held[0].size(),
                static_cast<long long>(tileItems * 4 / 1024), a.p50, a.tilesPerSecond, present[0].size(),
                h.p50 / a.p50, h.tilesPerSecond / a.tilesPerSecond);
  return std::string(text);
}

}  // namespace

int main() {
  ot::testing::QuietFakeGpuDaemon daemon;
  if (!daemon.start()) {
    std::printf("otd_slice_hold_bench: the daemon did not start\n");
    return 1;
  }
  // The figures are printed once the daemon's lines are captured no more.
  const std::optional<std::string> small = measure(daemon.port(), 1024);
  const std::optional<std::string> large = measure(daemon.port(), 16384);
  daemon.finish();
  if (!small || !large) {
    std::printf("otd_slice_hold_bench: a run failed\n");
    return 1;
  }
  std::printf("%s%s", small->c_str(), large->c_str());
  return 0;
}
