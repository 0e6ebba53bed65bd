// Tiles from a ParRemoteWorker to otd, in one run beside their references.
//
// 1. Throughput, tiles of 64 KiB to 16 MiB sent: saxpy (a slice of x and
//    one of y a tile, y's slice back in its DONE on the other link) driven
//    by the contract driver against otd_on_fake_gpus, whose tiles take no
//    time and leave y as it came, so the link is what is measured. Cold: a
//    fresh worker, every slice present. Beside it, raw loopback TLS through
//    the same TlsStream moving the same bytes in writes of a tile each.
//    Warm: the same block again on the same worker, every slice held; the
//    bytes the control link sent (TCP payload, TLS records included) per
//    slice.
// 2. A repeated block on otd over lavapipe: the sum over 16M floats in 4 MiB
//    tiles, run twice; the bytes the second run moves as a share of the
//    first's, and both sums against the CPU's.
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
#include <thread>
#include <vector>

#include "daemon/testing/otd_process.h"
#include "par/examples/saxpy.h"
#include "par/examples/sum.h"
#include "par/testing/worker_driver.h"
#include "protocol/testing/scripted_peer.h"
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
  double sum = 0;
};

// One block in tiles of tileItems, timed from the offer to endBlock.
BlockRun runBlock(const std::shared_ptr<ot::ParRemoteWorker>& worker, ot::ParChunk& block,
                  int64_t items, int64_t tileItems) {
  BlockRun run;
  const LinkBytes bytesBefore = linkBytes(*worker);
  const Clock::time_point at = Clock::now();
  const ot::DriveStats stats = ot::driveBlock({worker}, block, items, tileItems);
  run.seconds = seconds(Clock::now() - at);
  const LinkBytes bytesAfter = linkBytes(*worker);
  run.bytes = {bytesAfter.up - bytesBefore.up, bytesAfter.down - bytesBefore.down};
  // The block's own counts (a block starts them anew).
  const ot::RemoteWorkerAccess::Counters counts = ot::RemoteWorkerAccess::counters(*worker);
  run.slicesSent = counts.slicesSent;
  run.slicesHeld = counts.slicesHeld;
  run.ok = stats.started && stats.finished && stats.faults.empty() && !worker->isLost();
  return run;
}

BlockRun runSum(const std::shared_ptr<ot::ParRemoteWorker>& worker, const std::vector<float>& x,
                int64_t tileItems) {
  const auto items = static_cast<int64_t>(x.size());
  ot::examples::SumBlock block(x.data(), items);
  BlockRun run = runBlock(worker, block, items, tileItems);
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

// Raw loopback TLS: `tiles` writes of tileBytes through a TlsStream, read
// whole on the other end, then a one-byte answer; seconds, or -1.
double rawTls(ot::testing::ScriptedListener& listener, int64_t tileBytes, int64_t tiles) {
  std::unique_ptr<ot::testing::ScriptedPeer> server;
  std::thread accepting([&] { server = listener.accept(10000); });
  std::unique_ptr<ot::testing::ScriptedPeer> client =
      ot::testing::ScriptedPeer::connectTo("127.0.0.1", listener.port());
  accepting.join();
  if (!client || !server) return -1;
  const std::vector<uint8_t> tile(static_cast<size_t>(tileBytes), 0x5a);
  bool readAll = true;
  const Clock::time_point at = Clock::now();
  std::thread reading([&] {
    std::vector<uint8_t> into(static_cast<size_t>(tileBytes));
    for (int64_t i = 0; i < tiles && readAll; ++i) {
      readAll = ot::streamReadExact(server->stream(), into.data(), static_cast<uint32_t>(tileBytes),
                                    30000);
    }
    const uint8_t answer = 1;
    readAll = readAll && ot::streamWriteAll(server->stream(), &answer, 1);
  });
  bool wrote = true;
  for (int64_t i = 0; i < tiles && wrote; ++i) {
    wrote = ot::streamWriteAll(client->stream(), tile.data(), static_cast<uint32_t>(tileBytes));
  }
  uint8_t answer = 0;
  const bool answered = wrote && ot::streamReadExact(client->stream(), &answer, 1, 30000);
  const double took = seconds(Clock::now() - at);
  reading.join();
  return wrote && answered && readAll ? took : -1;
}

std::string bytesText(int64_t bytes) {
  return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes / kKiB) + " KiB";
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
  std::printf("1. saxpy's tiles to otd_on_fake_gpus (zero-time tiles), depth as the daemon says;\n"
              "   a tile's bytes are its x and y slices, half each\n");
  std::printf("%9s %6s | %10s %12s %6s | %12s %12s\n", "tile", "tiles", "cold MB/s",
              "raw TLS MB/s", "ratio", "warm B/slice", "cold B/slice");
  bool ok = true;
  for (int64_t tileBytes = 64 * kKiB; tileBytes <= 16 * kMiB; tileBytes *= 4) {
    const int64_t tiles = std::max<int64_t>(8, 64 * kMiB / tileBytes);
    const int64_t tileItems = tileBytes / static_cast<int64_t>(2 * sizeof(float));
    const int64_t items = tiles * tileItems;
    std::vector<float> x = smallIntegers(items, 1);
    std::vector<float> y = smallIntegers(items, 2);
    ot::examples::SaxpyBlock block(2, x.data(), y.data(), items);
    auto worker = connectedWorker(otd);
    if (!worker) {
      std::printf("no handshake with otd:\n%s", otd.output().c_str());
      return false;
    }
    const BlockRun cold = runBlock(worker, block, items, tileItems);
    const BlockRun warm = runBlock(worker, block, items, tileItems);
    const double raw = rawTls(listener, tileBytes, tiles);
    const int64_t slices = 2 * tiles;
    const bool rowOk = cold.ok && warm.ok && raw > 0 && cold.slicesSent == slices &&
                       warm.slicesHeld == slices && warm.slicesSent == 0;
    if (!rowOk) {
      std::printf("%9s: a run failed (cold %d, %lld sent; warm %d, %lld held; raw %.3f s)\n%s",
                  bytesText(tileBytes).c_str(), cold.ok, static_cast<long long>(cold.slicesSent),
                  warm.ok, static_cast<long long>(warm.slicesHeld), raw, otd.output().c_str());
      ok = false;
      continue;
    }
    const int64_t moved = tiles * tileBytes;
    const double coldRate = mbPerSecond(moved, cold.seconds);
    const double rawRate = mbPerSecond(moved, raw);
    std::printf("%9s %6lld | %10.0f %12.0f %6.2f | %12.1f %12.0f\n", bytesText(tileBytes).c_str(),
                static_cast<long long>(tiles), coldRate, rawRate, coldRate / rawRate,
                static_cast<double>(warm.bytes.up) / static_cast<double>(slices),
                static_cast<double>(cold.bytes.up) / static_cast<double>(slices));
  }
  std::printf("  ratio: cold against raw TLS (aim >= 0.7 for large tiles); B/slice: bytes the\n"
              "  control link sent a slice (HOLDS, PREPARE, FINISH and the TILE frames shared\n"
              "  out), aim about 25 warm\n");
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
  const BlockRun first = runSum(worker, x, kTileItems);
  const BlockRun second = runSum(worker, x, kTileItems);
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
  return linked && repeated ? 0 : 1;
}
