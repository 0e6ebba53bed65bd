// Tiles from a ParRemoteWorker to otd, in one run beside their references.
//
// 1. Throughput, tiles of 64 KiB to 16 MiB sent: saxpy (a slice of x and
//    one of y a tile, y's slice back in its DONE on the other link) driven
//    by the contract driver against otd_on_fake_gpus, whose tiles take no
//    time and leave y as it came, so the link is what is measured. Cold: a
//    fresh worker, every slice present, after a first block of the daemon's
//    that is not timed. Beside it, over the same TlsStream and the same
//    bytes (tile_references.h): raw loopback TLS in writes of a tile each,
//    and the protocol-only reference, which does only what the protocol
//    asks, in warm memory. The daemon's minor page faults per cold tile.
//    Warm: the same block again on the same worker, every slice held; the
//    bytes the control link sent (TCP payload, TLS records included) per
//    slice.
// 2. A repeated block on otd over lavapipe: the sum over 16M floats in 4 MiB
//    tiles, run twice; the bytes the second run moves as a share of the
//    first's, and both sums against the CPU's.
// 3. 100 blocks of saxpy, each with slices (and cache keys) new to the
//    daemon, on one worker against otd_on_fake_gpus with a 256 MB slice
//    cache, which they pass three times over: the daemon's minor page
//    faults per tile after the first block and once the cache is full
//    (blocks 51-100), and its resident memory after the first and the last.
// Last, what fresh memory costs here (first_touch.h).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "daemon/bench/first_touch.h"
#include "daemon/bench/process_figures.h"
#include "daemon/testing/otd_process.h"
#include "daemon/testing/resident_memory.h"
#include "par/examples/saxpy.h"
#include "par/examples/sum.h"
#include "par/testing/worker_driver.h"
#include "protocol/testing/scripted_peer.h"
#include "remote/bench/tile_references.h"
#include "remote/remote_worker.h"
#include "remote/testing/remote_worker_access.h"
#include "runtime/testing/temporary_directory.h"
#include "runtime/tls/tls_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using ot::testing::OtdProcess;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbPerSecond(int64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

// TCP payload bytes a socket sent and received so far (TLS records and all).
struct WireBytes {
  int64_t sent = 0;
  int64_t received = 0;
};

WireBytes wireBytes(ot::TlsStream* stream) {
  WireBytes bytes;
  if (stream == nullptr) return bytes;
  const int64_t fd = ot::streamSocketHandle(*stream);
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return bytes;
  }
  bytes.sent = static_cast<int64_t>(info.tcpi_bytes_sent);
  bytes.received = static_cast<int64_t>(info.tcpi_bytes_received);
  return bytes;
}

// What a worker's links moved so far: sent on the control link, and the
// rest (its replies, the results link both ways).
struct LinkBytes {
  int64_t up = 0;
  int64_t down = 0;
};

LinkBytes linkBytes(ot::ParRemoteWorker& worker) {
  const WireBytes control = wireBytes(ot::RemoteWorkerAccess::controlLink(worker));
  const WireBytes results = wireBytes(ot::RemoteWorkerAccess::resultsLink(worker));
  return {control.sent, control.received + results.sent + results.received};
}

// Floats in [0, 7): every sum of them is exact.
std::vector<float> smallIntegers(int64_t n, int seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>((i + seed) % 7);
  return v;
}

struct BlockRun {
  bool ok = false;
  double seconds = 0;
  LinkBytes bytes;  // what the block moved
  int64_t slicesSent = 0, slicesHeld = 0;
  int64_t daemonFaults = 0;  // its minor page faults meanwhile
  double sum = 0;
};

// One block in tiles of tileItems on the daemon `otd`, timed from the offer
// to endBlock.
BlockRun runBlock(const OtdProcess& otd, const std::shared_ptr<ot::ParRemoteWorker>& worker,
                  ot::ParChunk& block, int64_t items, int64_t tileItems) {
  BlockRun run;
  const LinkBytes bytesBefore = linkBytes(*worker);
  const int64_t faultsBefore = ot::testing::minorFaults(otd.pid());
  const Clock::time_point at = Clock::now();
  const ot::DriveStats stats = ot::driveBlock({worker}, block, items, tileItems);
  run.seconds = seconds(Clock::now() - at);
  run.daemonFaults = ot::testing::minorFaults(otd.pid()) - faultsBefore;
  const LinkBytes bytesAfter = linkBytes(*worker);
  run.bytes = {bytesAfter.up - bytesBefore.up, bytesAfter.down - bytesBefore.down};
  // The block's own counts (a block starts them anew).
  const ot::RemoteWorkerAccess::Counters counts = ot::RemoteWorkerAccess::counters(*worker);
  run.slicesSent = counts.slicesSent;
  run.slicesHeld = counts.slicesHeld;
  run.ok = stats.started && stats.finished && stats.faults.empty() && !worker->isLost();
  return run;
}

BlockRun runSum(const OtdProcess& otd, const std::shared_ptr<ot::ParRemoteWorker>& worker,
                const std::vector<float>& x, int64_t tileItems) {
  const auto items = static_cast<int64_t>(x.size());
  ot::examples::SumBlock block(x.data(), items);
  BlockRun run = runBlock(otd, worker, block, items, tileItems);
  run.sum = block.sum();
  return run;
}

// A connected worker (handshake and link test done), or null.
std::shared_ptr<ot::ParRemoteWorker> connectedWorker(const OtdProcess& otd) {
  auto worker = std::make_shared<ot::ParRemoteWorker>("127.0.0.1", otd.port());
  if (worker->name().empty()) return nullptr;
  ot::RemoteWorkerAccess::setVerifyMode(*worker, ot::VerifyMode::Off);
  return worker;
}

std::string bytesText(int64_t bytes) {
  return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes / kKiB) + " KiB";
}

// A saxpy block of `tiles` tiles of tileBytes (x's and y's slices) on a
// fresh worker, its slices new to the daemon (seed), run cold and then
// again warm; the arrays stay for the references.
struct ColdSaxpy {
  bool ok = false;
  int64_t tileItems = 0;
  std::vector<float> x, y;
  BlockRun run, warm;
};

ColdSaxpy coldSaxpy(const OtdProcess& otd, int64_t tiles, int64_t tileBytes, int seed) {
  ColdSaxpy saxpy;
  saxpy.tileItems = tileBytes / static_cast<int64_t>(2 * sizeof(float));
  const int64_t items = tiles * saxpy.tileItems;
  saxpy.x = smallIntegers(items, seed);
  saxpy.y = smallIntegers(items, seed + 1);
  ot::examples::SaxpyBlock block(2, saxpy.x.data(), saxpy.y.data(), items);
  auto worker = connectedWorker(otd);
  if (!worker) {
    std::printf("no handshake with otd:\n%s", otd.output().c_str());
    return saxpy;
  }
  saxpy.run = runBlock(otd, worker, block, items, saxpy.tileItems);
  saxpy.warm = runBlock(otd, worker, block, items, saxpy.tileItems);
  saxpy.ok = saxpy.run.ok;
  return saxpy;
}

bool throughput(const std::string& bin) {
  OtdProcess otd({.program = bin + "/otd_on_fake_gpus",
                  .environment = {{"OT_TLS_LIB", bin + "/libwirecrypt.so"}}});
  if (!otd.start()) {
    std::printf("otd_on_fake_gpus did not start:\n%s", otd.output().c_str());
    return false;
  }
  ot::testing::ScriptedListener listener;
  if (!listener.ready()) {
    std::printf("no loopback TLS listener\n");
    return false;
  }
  // The daemon's first block, not timed: what it sets up once (the arrays
  // its block-copy pool keeps, for one) is not a cold tile's. As large as
  // the largest row's block, eight tiles of 16 MiB, so the pool's arrays
  // serve every row's.
  if (!coldSaxpy(otd, 8, 16 * kMiB, 3).ok) {
    std::printf("the daemon's first block failed:\n%s", otd.output().c_str());
    return false;
  }
  std::printf("1. saxpy's tiles to otd_on_fake_gpus (zero-time tiles), depth as the daemon says;\n"
              "   a tile's bytes are its x and y slices, half each\n");
  std::printf("%9s %6s | %9s %9s %9s | %7s %7s | %8s | %9s %10s\n", "tile", "tiles", "cold",
              "raw TLS", "protocol", "to raw", "to prot", "faults", "warm", "cold");
  std::printf("%9s %6s | %9s %9s %9s | %7s %7s | %8s | %9s %10s\n", "", "", "MB/s", "MB/s",
              "MB/s", "", "", "per tile", "B/slice", "B/slice");
  bool ok = true;
  for (int64_t tileBytes = 64 * kKiB; tileBytes <= 16 * kMiB; tileBytes *= 4) {
    const int64_t tiles = std::max<int64_t>(8, 64 * kMiB / tileBytes);
    ColdSaxpy cold = coldSaxpy(otd, tiles, tileBytes, 1);
    const int64_t slices = 2 * tiles;
    const bool rowOk = cold.ok && cold.warm.ok && cold.run.slicesSent == slices &&
                       cold.warm.slicesHeld == slices && cold.warm.slicesSent == 0;
    const double raw = rowOk ? ot::testing::rawTlsSeconds(listener, tileBytes, tiles) : -1;
    const double protocol =
        raw > 0 ? ot::testing::protocolOnlySeconds(listener, cold.x, cold.y, cold.tileItems) : -1;
    if (!rowOk || raw <= 0 || protocol <= 0) {
      std::printf("%9s: a run failed (cold %d, %lld sent; warm %d, %lld held; raw %.3f s; "
                  "protocol-only %.3f s)\n%s",
                  bytesText(tileBytes).c_str(), cold.run.ok,
                  static_cast<long long>(cold.run.slicesSent), cold.warm.ok,
                  static_cast<long long>(cold.warm.slicesHeld), raw, protocol,
                  otd.output().c_str());
      ok = false;
      continue;
    }
    const int64_t moved = tiles * tileBytes;
    const double coldRate = mbPerSecond(moved, cold.run.seconds);
    const double rawRate = mbPerSecond(moved, raw);
    const double protocolRate = mbPerSecond(moved, protocol);
    std::printf("%9s %6lld | %9.0f %9.0f %9.0f | %7.2f %7.2f | %8.0f | %9.1f %10.0f\n",
                bytesText(tileBytes).c_str(), static_cast<long long>(tiles), coldRate, rawRate,
                protocolRate, coldRate / rawRate, coldRate / protocolRate,
                static_cast<double>(cold.run.daemonFaults) / static_cast<double>(tiles),
                static_cast<double>(cold.warm.bytes.up) / static_cast<double>(slices),
                static_cast<double>(cold.run.bytes.up) / static_cast<double>(slices));
  }
  std::printf("  to raw: cold against raw TLS (aim >= 0.35 at 1-16 MiB); to prot: cold against\n"
              "  the protocol-only reference (aim >= 0.5); faults: the daemon process's minor\n"
              "  page faults (all its threads; it runs apart from this one) over the cold block,\n"
              "  a tile; B/slice: bytes the control link sent a slice (HOLDS, PREPARE, FINISH\n"
              "  and the TILE frames shared out), aim about 25 warm\n");
  return ok;
}

bool repeatedBlock(const std::string& bin) {
  OtdProcess otd({.program = bin + "/otd",
                  .environment = {{"OT_TLS_LIB", bin + "/libwirecrypt.so"}}});
  if (!otd.start()) {
    std::printf("otd did not start:\n%s", otd.output().c_str());
    return false;
  }
  constexpr int64_t kItems = int64_t{1} << 24;
  constexpr int64_t kTileItems = int64_t{1} << 20;
  const std::vector<float> x = smallIntegers(kItems, 0);
  double cpuSum = 0;
  for (float v : x) cpuSum += v;
  auto worker = connectedWorker(otd);
  if (!worker) {
    std::printf("no handshake with otd:\n%s", otd.output().c_str());
    return false;
  }
  const BlockRun first = runSum(otd, worker, x, kTileItems);
  const BlockRun second = runSum(otd, worker, x, kTileItems);
  if (!first.ok || !second.ok || first.bytes.up <= 0) {
    std::printf("2. a run failed (first %d, second %d)\n%s", first.ok, second.ok,
                otd.output().c_str());
    return false;
  }
  std::printf("\n2. the sum over %lld floats in tiles of %lld items, twice, on otd over lavapipe\n",
              static_cast<long long>(kItems), static_cast<long long>(kTileItems));
  auto line = [&](const char* which, const BlockRun& run, int64_t slices, const char* what) {
    std::printf("%s %10lld bytes sent, %9lld back, %lld slices %s, %.3f s, sum %s the CPU's\n", which,
                static_cast<long long>(run.bytes.up), static_cast<long long>(run.bytes.down),
                static_cast<long long>(slices), what, run.seconds,
                run.sum == cpuSum ? "equals" : "DIFFERS FROM");
  };
  line("first run: ", first, first.slicesSent, "sent");
  line("second run:", second, second.slicesHeld, "held");
  const auto share = [](int64_t part, int64_t whole) {
    return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  };
  std::printf("  the second run sends %.3f %% of the first's bytes (aim <= 1 %%); both ways,\n"
              "  with the partial sums that come back each run, %.3f %%\n",
              share(second.bytes.up, first.bytes.up),
              share(second.bytes.up + second.bytes.down, first.bytes.up + first.bytes.down));
  return first.sum == cpuSum && second.sum == cpuSum;
}

// x and y as block `b` of a run has them: values of its own, and tiles
// 64 items shorter than the block before's, so that every block's slices
// are new to the daemon and take cache entries of their own.
int64_t fillBlock(std::vector<float>& x, std::vector<float>& y, int b, int64_t tiles,
                  int64_t longestTile) {
  const int64_t tileItems = longestTile - 64 * b;
  x.resize(static_cast<size_t>(tiles * tileItems));
  y.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(8 * b + static_cast<int>(i % 7));
    y[i] = static_cast<float>(8 * b + static_cast<int>((i + 3) % 7));
  }
  return tileItems;
}

std::string megabytes(int64_t bytes) {
  return bytes < 0 ? "?" : std::to_string(bytes >> 20) + " MB";
}

bool hundredBlocks(const std::string& bin) {
  constexpr int kBlocks = 100;
  constexpr int64_t kTiles = 8;
  constexpr int64_t kLongestTile = kMiB / static_cast<int64_t>(2 * sizeof(float));
  OtdProcess otd({.program = bin + "/otd_on_fake_gpus",
                  .arguments = std::vector<std::string>{"-no-mdns", "-port",
                                                        std::to_string(OtdProcess::freePort()),
                                                        "-cache", "256"},
                  .environment = {{"OT_TLS_LIB", bin + "/libwirecrypt.so"}}});
  if (!otd.start()) {
    std::printf("otd_on_fake_gpus did not start:\n%s", otd.output().c_str());
    return false;
  }
  auto worker = connectedWorker(otd);
  if (!worker) {
    std::printf("no handshake with otd:\n%s", otd.output().c_str());
    return false;
  }
  std::vector<float> x;
  std::vector<float> y;
  const int64_t residentAtStart = ot::testing::residentBytes(otd.pid());
  int64_t residentAfterFirst = -1;
  int64_t faultsAfterFirst = 0;
  // The cache is full after about 32 blocks (8 MiB of new slices each; y's
  // result slices, which the fake GPUs leave as they came, only use the
  // entries its TILE slices made): after block 50, every store takes the
  // place of an evicted one.
  constexpr int kFillingBlocks = kBlocks / 2;
  int64_t faultsBeforeFull = 0;
  double timed = 0;  // blocks 2 to the last
  int64_t moved = 0;
  for (int b = 0; b < kBlocks; ++b) {
    const int64_t tileItems = fillBlock(x, y, b, kTiles, kLongestTile);
    const auto items = static_cast<int64_t>(x.size());
    ot::examples::SaxpyBlock block(2, x.data(), y.data(), items);
    const BlockRun run = runBlock(otd, worker, block, items, tileItems);
    if (!run.ok || run.slicesSent != 2 * kTiles) {
      std::printf("3. block %d failed (%lld slices sent)\n%s", b + 1,
                  static_cast<long long>(run.slicesSent), otd.output().c_str());
      return false;
    }
    if (b == 0) {
      residentAfterFirst = ot::testing::residentBytes(otd.pid());
      faultsAfterFirst = ot::testing::minorFaults(otd.pid());
    } else {
      if (b + 1 == kFillingBlocks) faultsBeforeFull = ot::testing::minorFaults(otd.pid());
      timed += run.seconds;
      moved += 2 * items * static_cast<int64_t>(sizeof(float));
    }
  }
  const int64_t faultsAtEnd = ot::testing::minorFaults(otd.pid());
  const int64_t faults = faultsAtEnd - faultsAfterFirst;
  const int64_t tiles = (kBlocks - 1) * kTiles;
  const int64_t fullTiles = (kBlocks - kFillingBlocks) * kTiles;
  const ot::testing::CacheFigures cache = ot::testing::lastCacheFigures(otd.output());
  std::printf("\n3. %d blocks of saxpy, %lld tiles of about 1 MiB each, every slice new to the\n"
              "   daemon (each block's tiles a little shorter), on one worker against\n"
              "   otd_on_fake_gpus -cache 256\n",
              kBlocks, static_cast<long long>(kTiles));
  std::printf("  blocks 2-%d: %.0f MB/s, the daemon's minor page faults %.1f a tile (%lld in all)\n",
              kBlocks, mbPerSecond(moved, timed),
              static_cast<double>(faults) / static_cast<double>(tiles),
              static_cast<long long>(faults));
  std::printf("  blocks %d-%d, the cache full: the daemon's minor page faults %.1f a tile\n",
              kFillingBlocks + 1, kBlocks,
              static_cast<double>(faultsAtEnd - faultsBeforeFull) / static_cast<double>(fullTiles));
  std::printf("  the daemon's resident memory: %s at its start, %s after the first block, %s after\n"
              "  block %d, %s at most; its slice cache then held %lld MB of %lld\n",
              megabytes(residentAtStart).c_str(), megabytes(residentAfterFirst).c_str(),
              megabytes(ot::testing::residentBytes(otd.pid())).c_str(), kBlocks,
              megabytes(ot::testing::residentHighWater(otd.pid())).c_str(),
              static_cast<long long>(cache.heldMb), static_cast<long long>(cache.capacityMb));
  return true;
}

}  // namespace

int main() {
  const std::string manifest = OtdProcess::lavapipeManifest();
  if (manifest.empty()) {
    std::printf("remote_tile_bench: lavapipe is missing (mesa-vulkan-drivers)\n");
    return 1;
  }
  std::string here = OtdProcess::besideTheTest("");
  here.pop_back();  // the bench folder
  const std::string bin = here.substr(0, here.rfind('/')) + "/bin";
  ot::testing::TemporaryDirectory settings;  // the pins of this run only
  setenv("OTK_SETTINGS_DIR", settings.path().c_str(), 1);
  setenv("OT_TLS_LIB", (bin + "/libwirecrypt.so").c_str(), 1);
  setenv("OT_PAR_WARMUP", "0", 1);
  unsetenv("OT_PAR_SECRET");

  const bool linked = throughput(bin);
  const bool repeated = repeatedBlock(bin);
  const bool hundred = hundredBlocks(bin);
  ot::testing::printFirstTouch(ot::testing::measureFirstTouch());
  return linked && repeated && hundred ? 0 : 1;
}
