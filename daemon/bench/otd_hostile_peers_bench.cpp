// otd on lavapipe (a subprocess) under the hostile peers of the daemon's
// memory and lock-out review, all at once for a run of N seconds (argument 1,
// default 60), beside well-behaved programs running saxpy and checking every
// result: 200 silent TCP connections held from this address and one more
// every 10 ms; six links sending a PREPARE whose 14 whole arrays of 16 MiB
// the cache holds, and no DATA; three sessions without a results link each
// queueing 64 results of 4 MiB; a link flooding HOLDS with distinct 4 MiB
// junk sources; three links each sending a PING with a 512 MiB PAD. Prints
// otd's resident memory before (the reference), at its highest and after
// the run, and the programs' runs and their slowest. Before that run, the
// door's figures (doorFigures): floods of peers that never authenticate
// from several addresses, a thousand sources of one connection each that
// sends nothing, one byte or a whole ClientHello and stalls, and bursts of
// programs, with the share of programs in within 1 s and
// their median and worst time to get in.
// Argument 2, when given, names the hostile peers to run, comma-separated
// (door, silent, cache, results, junk, pad), to see one alone.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/door/pre_auth_gate.h"
#include "daemon/testing/door_flood.h"
#include "daemon/testing/otd_process.h"
#include "daemon/testing/resident_memory.h"
#include "daemon/testing/scripted_program.h"
#include "par/examples/saxpy.h"
#include "protocol/array_entries.h"
#include "protocol/block_messages.h"
#include "protocol/testing/raw_frames.h"
#include "protocol/testing/spelled_description.h"
#include "protocol/tile_messages.h"
#include "runtime/base/content_hash.h"
#include "runtime/base/host_facts.h"
#include "runtime/frame/frame_fields.h"
#include "runtime/net/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using ot::testing::Bytes;
using ot::testing::ProgramLinks;
using ot::testing::ScriptedPeer;

std::atomic<bool> running{true};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<ProgramLinks> controlOnly(uint16_t port) {
  auto control = ScriptedPeer::connectTo("127.0.0.1", port, 5000);
  if (!control || !control->openControlLink("", ot::dataLayout())) return std::nullopt;
  ProgramLinks links;
  links.control = std::move(control);
  return links;
}

// Saxpy over its own arrays.
struct Saxpy {
  explicit Saxpy(int64_t items)
      : items(items), x(static_cast<size_t>(items)), y(static_cast<size_t>(items)),
        block(2.0f, x.data(), y.data(), items), offered(block, items) {
    for (int64_t i = 0; i < items; ++i) x[i] = static_cast<float>(i % 1013);
  }
  int64_t items;
  std::vector<float> x, y;
  ot::examples::SaxpyBlock block;
  ot::testing::OfferedBlock offered;
};

struct ProgramFigures {
  std::mutex lock;
  int runs = 0, wrong = 0, failed = 0;
  double slowest = 0;
};

// One program's block: HOLDS, PREPARE (again while busy), 16 tiles, each
// result checked; true when every result was right.
bool runProgram(uint16_t port, ProgramFigures& figures) {
  constexpr int64_t kItems = 1 << 18, kTile = 1 << 14;
  Saxpy s(kItems);
  const Clock::time_point at = Clock::now();
  std::optional<ProgramLinks> links = ProgramLinks::open(port);
  bool ok = links.has_value();
  std::optional<uint8_t> taken;
  const std::optional<uint8_t> busy = static_cast<uint8_t>(ot::Taken::Busy);
  while (ok && (taken = ot::testing::prepareBlock(*links, s.offered, kTile)) == busy && running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ok = ok && taken == std::optional<uint8_t>(1);
  for (int64_t t = 0; ok && t < kItems / kTile; ++t) {
    ok = links->control->send(ot::FrameKind::Tile, s.offered.tile(t, t * kTile, (t + 1) * kTile));
  }
  bool right = true;
  for (int64_t t = 0; ok && t < kItems / kTile; ++t) {
    std::optional<Bytes> body = links->nextDone(60000);
    ok = body && s.offered.applyResult(*body);
  }
  for (int64_t i = 0; ok && i < kItems; ++i) right = right && s.y[i] == 2.0f * s.x[i];
  if (ok) links->control->send(ot::FrameKind::Finish);
  std::lock_guard hold(figures.lock);
  if (!ok) {
    ++figures.failed;
  } else {
    ++figures.runs;
    figures.wrong += right ? 0 : 1;
    figures.slowest = std::max(figures.slowest, seconds(Clock::now() - at));
  }
  return ok && right;
}

// 200 silent connections held, one more every 10 ms (the oldest let go).
void silentConnections(uint16_t port) {
  std::deque<ot::SocketRef> held;
  while (running) {
    if (ot::SocketRef socket = ot::connectSocket("127.0.0.1", port, 1000)) held.push_back(socket);
    if (held.size() > 200) held.pop_front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A description of 14 whole arrays of 16 MiB, its PREPARE and its DATA.
struct WholeArrays {
  static constexpr uint32_t kArrays = 14;
  static constexpr uint64_t kBytes = uint64_t{16} << 20;
  Bytes description, prepare, data;
  WholeArrays() {
    ot::testing::SpelledDescription d;
    d.name = "whole";
    d.source = "// par hostile whole arrays";
    d.recordSize = 24 + 8 * kArrays;
    d.record.assign(d.recordSize, 0);
    Bytes hashes, arrays;
    for (uint32_t i = 0; i < kArrays; ++i) {
      d.arrays.push_back({.offset = 24 + 8 * i, .id = i, .size = kBytes, .readOnly = 1});
      Bytes bytes(kBytes, static_cast<uint8_t>(i + 1));
      ot::appendHashEntry(hashes, {0, i, kBytes, ot::contentHash(bytes.data(), bytes.size())});
      ot::appendDataEntry(arrays, 0, i, bytes);
    }
    description = d.bytes();
    prepare = ot::preparePayload({description, 0, 1024, 1024, hashes});
    ot::appendField(data, "ARRAYS", arrays.data(), static_cast<uint32_t>(arrays.size()));
  }
};

// Six links sending the cached arrays' PREPARE, and never DATA.
void cacheHitPrepares(uint16_t port, const WholeArrays& whole) {
  std::vector<std::optional<ProgramLinks>> peers(6);
  while (running) {
    for (auto& peer : peers) {
      if (peer && peer->control->isOpen()) continue;
      peer = controlOnly(port);
      if (peer) peer->control->send(ot::FrameKind::Prepare, whole.prepare);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Three sessions without results links, 64 results of 4 MiB each (64
// tiles over the same 1M items).
void greedyResults(uint16_t port, Saxpy& big) {
  constexpr int64_t kTile = 1 << 20;
  std::vector<std::optional<ProgramLinks>> sessions;
  for (int i = 0; i < 3 && running; ++i) {
    std::optional<ProgramLinks> peer = controlOnly(port);
    if (!peer) continue;
    std::optional<uint8_t> taken;
    do {
      taken = ot::testing::prepareBlock(*peer, big.offered, kTile);
    } while (running && taken == std::optional<uint8_t>(static_cast<uint8_t>(ot::Taken::Busy)));
    int64_t sent = 0;
    for (; taken == std::optional<uint8_t>(1) && sent < 64; ++sent) {
      if (!peer->control->send(ot::FrameKind::Tile, big.offered.tile(sent, 0, kTile))) {
        break;
      }
    }
    std::printf("a session without results link: taken %d, %lld tiles of 1M items sent\n", taken ? int{*taken} : -1, static_cast<long long>(sent));
    peer->control->send(ot::FrameKind::Finish);
    peer->control->send(ot::FrameKind::Holds, big.offered.holds());  // gives the GPUs back
    peer->expect(ot::FrameKind::Answer, 60000);
    sessions.push_back(std::move(peer));
  }
  while (running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// HOLDS with distinct 4 MiB junk sources.
void junkSources(uint16_t port) {
  std::optional<ProgramLinks> peer;
  for (uint64_t n = 0; running; ++n) {
    if (!peer || !peer->control->isOpen()) peer = controlOnly(port);
    if (!peer) continue;
    ot::testing::SpelledDescription junk;
    junk.source = std::string(4 << 20, static_cast<char>('a' + n % 26)) + std::to_string(n);
    peer->control->send(ot::FrameKind::Holds, ot::holdsPayload(junk.bytes()));
    peer->expect(ot::FrameKind::Answer, 30000);
  }
}

// Three links, each a PING with a 512 MiB PAD, sent until refused.
void bigPads(uint16_t port) {
  constexpr uint32_t kPad = 512u << 20;
  const Bytes zeros(1 << 20, 0);
  while (running) {
    for (int i = 0; i < 3 && running; ++i) {
      std::optional<ProgramLinks> peer = controlOnly(port);
      if (!peer) continue;
      Bytes start = ot::testing::frameHeader("PING", kPad + 12);
      ot::appendFieldName(start, "PAD");
      ot::appendU32(start, kPad);
      bool sending = peer->control->sendRaw(start);
      for (uint32_t sent = 0; sending && running && sent < kPad; sent += 1 << 20) {
        sending = peer->control->sendRaw(zeros);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The threads of a process now; -1 when unreadable.
int64_t threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return -1;
}

// How long programs from from(their number) took to get both links
// answered, `threads` at a time and `each` one after another; a program
// that did not get in counts as never (a negative time).
std::vector<double> timesToGetIn(uint16_t port, const std::function<std::string(int)>& from, int threads,
                                 int each) {
  std::mutex lock;
  std::vector<double> times;
  std::vector<std::thread> programs;
  for (int t = 0; t < threads; ++t) {
    programs.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const Clock::time_point at = Clock::now();
        std::optional<ProgramLinks> links = ProgramLinks::open(port, "", from(t * each + i));
        const double took = links ? seconds(Clock::now() - at) : -1;
        std::lock_guard hold(lock);
        times.push_back(took);
      }
    });
  }
  for (std::thread& program : programs) program.join();
  return times;
}

std::vector<double> timesToGetIn(uint16_t port, const std::string& from, int threads, int each) {
  return timesToGetIn(port, [&from](int) { return from; }, threads, each);
}

void printTimesToGetIn(const char* who, std::vector<double> times) {
  const auto inTime = std::count_if(times.begin(), times.end(), [](double t) { return t >= 0 && t <= 1.0; });
  const auto failed = std::count_if(times.begin(), times.end(), [](double t) { return t < 0; });
  std::erase_if(times, [](double t) { return t < 0; });
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? -1 : times[times.size() / 2];
  const double worst = times.empty() ? -1 : times.back();
  std::printf("    %-28s %3lld of %3zu in within 1 s (%lld never), median %.3f s, worst %.3f s\n", who,
              static_cast<long long>(inTime), times.size() + failed, static_cast<long long>(failed), median,
              worst);
}

// The door under floods of peers that never authenticate: silent after
// HELLO and trickling their TLS handshake, as many as the table holds and
// twice that, from 4 and from 8 addresses; programs from another address
// and from the flood's own, 8 at a time, 5 each; a thousand sources of one
// TCP connection each, silent, sending the byte 0x16 or a whole ClientHello
// and then stalling, against programs each from an address of its own,
// beside the same programs with no flood. Then bursts of 50 and
// 200 programs at once from this address. Prints otd's resident memory and
// threads with the table full against before (the reference).
void doorFigures(uint16_t port, pid_t otd) {
  using ot::testing::DoorFlood;
  using ot::testing::DoorPeer;
  const int32_t slots = ot::PreAuthLimits{}.slots;
  std::printf("otd's door: %d slots, programs timed to both links answered\n", slots);
  printTimesToGetIn("no flood", timesToGetIn(port, "127.0.0.100", 8, 5));
  struct Flood {
    const char* name;
    DoorPeer peer;
  };
  for (const Flood& kind : {Flood{"silent after HELLO", DoorPeer::SilentAfterHello},
                            Flood{"trickled TLS handshake", DoorPeer::TrickledHandshake}}) {
    for (int32_t tables : {1, 2}) {
      for (int32_t addresses : {4, 8}) {
        const int64_t residentBefore = ot::testing::residentBytes(otd);
        const int64_t threadsBefore = threadCount(otd);
        DoorFlood flood(port, {.peer = kind.peer, .peers = tables * slots, .addresses = addresses});
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int64_t residentFull = ot::testing::residentBytes(otd);
        const int64_t threadsFull = threadCount(otd);
        std::printf("  %d peers %s from %d addresses: otd %lld MB resident and %lld threads before, "
                    "%lld MB and %lld threads with them (%.0f KB and %.2f threads a peer)\n",
                    tables * slots, kind.name, addresses, static_cast<long long>(residentBefore >> 20),
                    static_cast<long long>(threadsBefore), static_cast<long long>(residentFull >> 20),
                    static_cast<long long>(threadsFull),
                    static_cast<double>(residentFull - residentBefore) / 1024.0 / (tables * slots),
                    static_cast<double>(threadsFull - threadsBefore) / (tables * slots));
        printTimesToGetIn("from another address", timesToGetIn(port, "127.0.0.100", 8, 5));
        printTimesToGetIn("from the flood's own address", timesToGetIn(port, DoorFlood::firstAddress(), 8, 5));
        flood.stop();
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  }
  for (const Flood& kind : {Flood{"silent TCP", DoorPeer::SilentTcp}, Flood{"one-byte (0x16)", DoorPeer::OneByte},
                            Flood{"whole-ClientHello", DoorPeer::WholeClientHello}}) {
    // More sources than the table and its waiting list hold, each of one
    // TCP connection that sends nothing, the first byte of a TLS record or
    // a whole ClientHello, then stalls, and comes back when closed;
    // programs each from an address of their own.
    const int32_t sources = 1000;
    std::printf("  %d sources of one %s connection each, reconnecting:\n", sources, kind.name);
    printTimesToGetIn("no flood (reference)", timesToGetIn(port, "127.0.0.100", 8, 5));
    const int64_t residentBefore = ot::testing::residentBytes(otd);
    DoorFlood flood(port, {.peer = kind.peer, .peers = sources, .addresses = sources});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("    otd %lld MB resident before, %lld MB with them; %llu connections made\n",
                static_cast<long long>(residentBefore >> 20),
                static_cast<long long>(ot::testing::residentBytes(otd) >> 20),
                static_cast<unsigned long long>(flood.connections()));
    const auto ownAddress = [](int n) { return "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250); };
    printTimesToGetIn("each from its own address", timesToGetIn(port, ownAddress, 8, 5));
    flood.stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int programs : {50, 200}) {
    std::printf("  %d programs at once from this address\n", programs);
    printTimesToGetIn("", timesToGetIn(port, "127.0.0.1", programs, 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string chosen = argc > 2 ? std::string(",") + argv[2] + "," : ",door,silent,cache,results,junk,pad,";
  auto runs = [&](const char* name) { return chosen.find(std::string(",") + name + ",") != std::string::npos; };
  const std::string manifest = ot::testing::OtdProcess::lavapipeManifest();
  if (manifest.empty()) {
    std::printf("otd_hostile_peers_bench: lavapipe is missing (mesa-vulkan-drivers)\n");
    return 1;
  }
  std::string here = ot::testing::OtdProcess::besideTheTest("");
  here.pop_back();
  const std::string bin = here.substr(0, here.rfind('/')) + "/bin";
  ot::testing::OtdProcess otd({.program = bin + "/otd",
                               .arguments = std::vector<std::string>{"-no-mdns", "-port",
                                   std::to_string(ot::testing::OtdProcess::freePort()), "-cache", "1024"},
                               .environment = {{"OT_TLS_LIB", bin + "/libwirecrypt.so"}}});
  if (!otd.start()) {
    std::printf("otd did not start:\n%s", otd.output().c_str());
    return 1;
  }
  const uint16_t port = otd.port();
  ProgramFigures figures;
  // The whole arrays go into the cache once, by a program that sends them.
  const WholeArrays whole;
  if (std::optional<ProgramLinks> filler = controlOnly(port)) {
    filler->control->send(ot::FrameKind::Prepare, whole.prepare);
    filler->expect(ot::FrameKind::Need, 60000);
    filler->control->send(ot::FrameKind::Data, whole.data);
    filler->expect(ot::FrameKind::Answer, 60000);
  }
  if (!runProgram(port, figures)) std::printf("the first program's run failed\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t reference = ot::testing::residentBytes(otd.pid());

  if (runs("door")) {
    doorFigures(port, otd.pid());
    if (chosen == ",door,") return 0;
  }
  Saxpy big(int64_t{1} << 20);  // each of its tiles the whole block
  std::vector<std::thread> hostile;
  if (runs("silent")) hostile.emplace_back(silentConnections, port);
  if (runs("cache")) hostile.emplace_back(cacheHitPrepares, port, std::cref(whole));
  if (runs("results")) hostile.emplace_back(greedyResults, port, std::ref(big));
  if (runs("junk")) hostile.emplace_back(junkSources, port);
  if (runs("pad")) hostile.emplace_back(bigPads, port);
  std::vector<std::thread> programs;
  for (int i = 0; i < 4; ++i) {
    programs.emplace_back([&] {
      while (running) runProgram(port, figures);
    });
  }
  int64_t highest = 0;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(runSeconds);
  while (Clock::now() < until) {
    highest = std::max(highest, ot::testing::residentBytes(otd.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  running = false;
  for (auto& thread : programs) thread.join();
  for (auto& thread : hostile) thread.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t after = ot::testing::residentBytes(otd.pid());
  std::printf("otd under the hostile peers %s for %d s, beside 4 programs running saxpy\n",
              chosen.c_str(), runSeconds);
  std::printf("reference, otd's resident memory before:  %6lld MB\n",
              static_cast<long long>(reference >> 20));
  std::printf("otd's resident memory at its highest:     %6lld MB\n", static_cast<long long>(highest >> 20));
  std::printf("otd's resident memory 2 s after the run:  %6lld MB\n", static_cast<long long>(after >> 20));
  std::printf("programs: %d runs right, %d wrong, %d failed; slowest run %.2f s\n", figures.runs,
              figures.wrong, figures.failed, figures.slowest);
  const std::vector<std::string> lines = otd.lines();
  for (std::string_view line : {"otd: a connection failed the TLS handshake",
                                "otd: the program does not take its results; closing",
                                "otd: blk declined", "otd: whole: busy, another program has the GPUs",
                                "otd: saxpy taken"}) {
    std::printf("  otd said \"%.*s\" %lld times\n", static_cast<int>(line.size()), line.data(),
                static_cast<long long>(std::count(lines.begin(), lines.end(), line)));
  }
  return figures.wrong == 0 ? 0 : 1;
}
