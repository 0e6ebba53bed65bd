// DATA through the daemon's connection handler in this process over loopback
// TLS, in one run: a block whose one whole array is 256 MiB (and, as a
// probe, 1 MiB) is prepared, and the time from DATA's first byte sent to
// the ANSWER read (the frame read, the hash check, the copies into the
// block and the cache) is set beside the same bytes sent as one frame over
// a bare loopback TLS pair and read by the same stream layer into a kept
// buffer whose pages were all written before the timing (so the reference
// is the link's limit, not fresh memory's). Each round
// uses a block of its own (its own source text), so the daemon lacks the
// array every time. The 256 MiB rounds run twice: while the cache grows
// (every store takes fresh memory) and with the cache full (every store
// evicts the last round's array and writes into its buffer). Prints MB/s
// and the ratio, and what fresh memory costs here (first_touch.h).
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/bench/first_touch.h"
#include "daemon/stores/slice_cache.h"
#include "daemon/testing/latency_spread.h"
#include "daemon/testing/quiet_fake_gpu_daemon.h"
#include "daemon/testing/scripted_program.h"
#include "daemon/testing/table_block.h"
#include "protocol/block_messages.h"
#include "runtime/frame/frame.h"
#include "runtime/frame/frame_fields.h"
#include "runtime/frame/frame_format.h"
#include "runtime/testing/loopback_tls.h"

namespace {

using Clock = std::chrono::steady_clock;
using ot::testing::Bytes;

constexpr int64_t kItems = 4096;
constexpr int64_t kTileItems = 4096;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds from DATA sent to ANSWER read for a fresh block whose table is
// `tableBytes`; negative when a step failed. Each call's block has a source
// text, and so cache keys, of its own.
double dataThroughDaemon(uint16_t port, int64_t tableBytes) {
  static int blocks = 0;
  ot::testing::TableBlock block(kItems, "otd_data_bench " + std::to_string(++blocks), "tbl",
                                tableBytes / int64_t{sizeof(float)});
  ot::testing::OfferedBlock offered(block, kItems);
  std::optional<ot::testing::ProgramLinks> links = ot::testing::ProgramLinks::open(port);
  if (!links || !offered.valid()) return -1;
  double taken = -1;
  if (links->control->send(ot::FrameKind::Prepare, offered.prepare(kTileItems))) {
    std::optional<Bytes> need = links->expect(ot::FrameKind::Need);
    if (need) {
      const Bytes data = offered.data(*need);
      const Clock::time_point at = Clock::now();
      std::optional<Bytes> answer;
      if (links->control->send(ot::FrameKind::Data, data)) answer = links->expect(ot::FrameKind::Answer, 60000);
      if (answer && ot::readAnswer(*answer).taken == 1 &&
          data.size() >= static_cast<size_t>(tableBytes)) {
        taken = seconds(Clock::now() - at);
      }
    }
    links->control->send(ot::FrameKind::Finish);
    links->ping();
  }
  links->control->close();
  links->results->close();
  return taken;
}

// Seconds to send `bytes` as one frame over a bare loopback TLS pair and
// read it whole on the other end, the header and then the payload straight
// into `into`, a buffer kept for every round whose pages were all written
// before any timing; negative when a step failed.
double bareTls(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& into) {
  ot::testing::StreamPair pair = ot::testing::LoopbackTls::get().connect();
  if (!pair.server || !pair.client || bytes.size() > into.size()) return -1;
  const Clock::time_point at = Clock::now();
  std::thread sender([&] { ot::sendFrame(*pair.client, "DATA", bytes); });
  uint8_t header[ot::kFrameHeaderBytes];
  bool got = ot::streamReadExact(*pair.server, header, sizeof header, 60000);
  uint32_t offset = ot::kWordBytes;
  const std::optional<uint32_t> length = got ? ot::readU32(header, offset) : std::nullopt;
  got = length && *length == bytes.size() &&
        ot::streamReadExact(*pair.server, into.data(), *length, ot::kFramePayloadWaitMs);
  const double taken = seconds(Clock::now() - at);
  sender.join();
  return got ? taken : -1;
}

struct Rate {
  double daemon = 0;  // MB/s
  double bare = 0;
  bool ok = true;
};

Rate measure(uint16_t port, int64_t bytes, int rounds, std::vector<uint8_t>& into) {
  Rate rate;
  std::vector<double> daemonTimes;
  std::vector<double> bareTimes;
  const std::vector<uint8_t> payload(static_cast<size_t>(bytes), 0x5a);
  for (int r = 0; r < rounds && rate.ok; ++r) {
    const double d = dataThroughDaemon(port, bytes);
    const double b = bareTls(payload, into);
    rate.ok = d > 0 && b > 0;
    daemonTimes.push_back(d);
    bareTimes.push_back(b);
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  rate.daemon = mb / ot::testing::spread(daemonTimes).p50;
  rate.bare = mb / ot::testing::spread(bareTimes).p50;
  return rate;
}

}  // namespace

int main() {
  ot::testing::QuietFakeGpuDaemon daemon;
  if (!ot::testing::LoopbackTls::get().ready() || !daemon.start()) {
    std::printf("otd_data_bench: the daemon or the loopback TLS did not start\n");
    return 1;
  }
  std::vector<uint8_t> into(size_t{256} << 20, 0xa5);  // every page written: warm
  measure(daemon.port(), int64_t{1} << 20, 3, into);  // warm
  const Rate probe = measure(daemon.port(), int64_t{1} << 20, 21, into);
  const Rate large = measure(daemon.port(), int64_t{256} << 20, 3, into);
  // The same with the cache full, as on a daemon that has served a while:
  // room for one such array, so each store evicts the last round's and
  // writes into its buffer.
  ot::sliceCache().setCapacity((int64_t{256} << 20) + (int64_t{4} << 20));
  const Rate full = measure(daemon.port(), int64_t{256} << 20, 4, into);
  daemon.finish();
  if (!probe.ok || !large.ok || !full.ok) {
    std::printf("otd_data_bench: a run failed\n");
    return 1;
  }
  const ot::testing::FirstTouchRates touch = ot::testing::measureFirstTouch();
  const auto row = [](const char* what, const Rate& rate) {
    std::printf("%-42s %6.0f MB/s   warm one-frame TLS: %6.0f MB/s   %.2fx\n", what, rate.daemon,
                rate.bare, rate.daemon / rate.bare);
  };
  row("DATA of 256 MiB, the cache growing:", large);
  row("DATA of 256 MiB, the cache full:", full);
  row("DATA of 1 MiB:", probe);
  std::printf("  growing: each array the cache stores takes memory the daemon never had;\n"
              "  full: each store writes into the buffer of the entry it evicts\n");
  ot::testing::printFirstTouch(touch);
  return 0;
}
