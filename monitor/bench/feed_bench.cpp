// The feed's snapshot for a large network: 256 daemons and 1024 programs of
// 16 workers each, of which 768 are live, or 64 (as many as the trace
// listener serves at once) with the rest ended. The feed's build of a
// snapshot, as its thread makes one every cycle, beside the same document
// written by a general JSON library (nlohmann::json::dump of the parsed
// snapshot). The build's median, 99th percentile and longest time bound
// how long it holds the monitor lock (it holds it while it writes the nodes
// and the live programs, not while it copies the ended ones' kept texts);
// the waits of another thread that wants the lock meanwhile (a trace
// reader; they include that thread's scheduling delays on a loaded machine)
// are what the others see: their 99th percentile, which a loaded machine
// moves little, and the longest. The aim is 1 ms or less for both.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/state/monitor_state.h"
#include "monitor/trace/trace_record.h"
#include "monitor/trace/traced_program.h"
#include "remote/testing/remote_worker_access.h"

namespace ot {
namespace {

constexpr int kNodes = 256;
constexpr int kPrograms = 1024;
constexpr int kWorkersEach = 16;

using Record = std::array<uint8_t, kTraceRecordBytes>;

// A record of the kind about worker `index`, with the value in bytes 4-7 and
// the text in the payload.
Record traceRecord(uint8_t kind, uint8_t index, uint32_t value = 0, const std::string& text = "") {
  Record r{};
  r[0] = kind;
  r[1] = index;
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(value >> (8 * i));
  std::memcpy(r.data() + 8, text.data(), std::min(text.size(), kTraceTextMax));
  return r;
}

std::shared_ptr<MonitorState> largeState(int livePrograms) {
  auto state = std::make_shared<MonitorState>();
  for (int i = 0; i < kNodes; ++i) {
    const std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    addNode(*state, host, 7227);
    MonNode& node = *state->nodes.back();
    node.worker = std::make_shared<ParRemoteWorker>(host, 7227);
    RemoteWorkerAccess::setName(*node.worker, "remote:" + host + ":gpu-box-" + std::to_string(i));
    RemoteWorkerAccess::setMemory(*node.worker, int64_t{6000} << 20, int64_t{8192} << 20, int64_t{20000} << 20,
                                  int64_t{65536} << 20);
    RemoteWorkerAccess::setPong(*node.worker, i % 3 != 0, 0, 180 + i);
    node.online = i % 7 != 0;
  }
  // Each program as its trace reader leaves it: records applied to the
  // reader's copy, then shown in the shared entry.
  for (int p = 0; p < kPrograms; ++p) {
    std::shared_ptr<MonProgram> program = addProgram(*state);
    TracedProgram traced;
    traced.apply(traceRecord(kTraceBlockName, 0, 0, "saxpy_block_" + std::to_string(p % 13)));
    traced.apply(traceRecord(kTraceRunStart, 0, static_cast<uint32_t>(p * 3)));
    for (int w = 0; w < kWorkersEach; ++w) {
      const uint8_t index = static_cast<uint8_t>(w);
      const std::string name = w == 0 ? "cpu" : "remote:10.0.0." + std::to_string(w) + ":gpu-box-" + std::to_string(w);
      traced.apply(traceRecord(kTraceWorkerName, index, 0, name));
      const Record issued = traceRecord(kTraceTileIssued, index);
      const Record done = traceRecord(kTraceTileDone, index);
      for (int i = 0; i < p * 4 + w; ++i) traced.apply(done);
      for (int i = 0; i < w % 4; ++i) traced.apply(issued);
    }
    std::lock_guard<Mutex> hold(state->lock);
    traced.publishTo(*program);
    program->lastRunMicros = 12345 + p;
    // The live ones spread over the list, as programs end in any order.
    program->live = p * livePrograms / kPrograms != (p + 1) * livePrograms / kPrograms;
  }
  return state;
}

MonitorState& sharedState(int livePrograms) {
  static std::shared_ptr<MonitorState> mostlyLive = largeState(768);
  static std::shared_ptr<MonitorState> mostlyEnded = largeState(64);
  return livePrograms == 768 ? *mostlyLive : *mostlyEnded;
}

void feedSnapshot(benchmark::State& run) {
  MonitorState& state = sharedState(static_cast<int>(run.range(0)));
  // A thread that takes the lock every 20 us, as a busy trace reader would,
  // and notes each of its waits.
  std::atomic<bool> stop = false;
  std::vector<int64_t> waitNs;
  std::thread contender([&] {
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      { std::lock_guard<Mutex> hold(state.lock); }
      waitNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // The text reused and the cache kept, as the feed thread does; one build
  // before the timed ones, as the feed's earlier cycles have made.
  std::string json;
  FeedJsonCache cache;
  writeFeedJson(state, json, cache);
  std::vector<int64_t> buildNs;
  for (auto _ : run) {
    const auto start = std::chrono::steady_clock::now();
    writeFeedJson(state, json, cache);
    benchmark::DoNotOptimize(json.data());
    buildNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start).count());
    // A pause between builds, as the feed's 500 ms, so that the contender
    // gets the lock between two holds instead of waiting out several.
    run.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.ResumeTiming();
  }
  const size_t bytes = json.size();
  stop.store(true);
  contender.join();
  run.counters["bytes"] = static_cast<double>(bytes);
  std::sort(buildNs.begin(), buildNs.end());
  run.counters["build_median_us"] = static_cast<double>(buildNs[buildNs.size() / 2]) / 1000.0;
  run.counters["build_p99_us"] = static_cast<double>(buildNs[buildNs.size() * 99 / 100]) / 1000.0;
  run.counters["build_max_us"] = static_cast<double>(buildNs.back()) / 1000.0;
  std::sort(waitNs.begin(), waitNs.end());
  if (!waitNs.empty()) {
    run.counters["lock_wait_p99_us"] = static_cast<double>(waitNs[waitNs.size() * 99 / 100]) / 1000.0;
    run.counters["lock_wait_max_us"] = static_cast<double>(waitNs.back()) / 1000.0;
  }
}

void jsonLibraryDump(benchmark::State& run) {
  const nlohmann::json document = nlohmann::json::parse(buildFeedJson(sharedState(static_cast<int>(run.range(0)))));
  for (auto _ : run) {
    std::string json = document.dump();
    benchmark::DoNotOptimize(json.data());
  }
}

BENCHMARK(feedSnapshot)->Arg(768)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(jsonLibraryDump)->Arg(768)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ot

BENCHMARK_MAIN();
