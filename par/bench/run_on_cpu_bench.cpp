// runOnCpu against the usual ways to run a loop on all cores, in one run:
// OpenMP (static and dynamic,16 schedules), oneTBB parallel_for (auto
// partitioner, in an arena of the lane count) and a spawn-per-call
// std::thread loop with a static split (what runOnCpu falls back to).
//   Overhead/...:   microseconds per call of a trivial body, 1k to 100k items
//   Throughput/...: saxpy over 64 MB (memory-bound), ~1000 flops per item
//                   (compute-bound), each balanced and imbalanced, on 1, 2,
//                   4 and 8 lanes.
// After the table it prints runOnCpu's overhead beside oneTBB's and its time
// beside the best of the others for every body and lane count (medians of
// three interleaved repetitions unless the command line says otherwise).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <stdlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "par/chunk.h"
#include "par/cpu_lanes.h"
#include "par/cpu_run.h"

namespace {

// A block whose body is a callable over [lo, hi); clones copy the callable.
template <class Body>
class LoopBlock final : public ot::ParBodyChunkOf<LoopBlock<Body>> {
 public:
  explicit LoopBlock(Body body)
      : ot::ParBodyChunkOf<LoopBlock<Body>>(std::vector<uint8_t>(24), "bench"), loop(body) {}
  // A local copy, as a block reads its record: the pointers it captured then
  // cannot alias the stores through them, and the loop vectorises.
  void body(uint8_t*, int64_t lo, int64_t hi) override {
    Body local = loop;
    local(lo, hi);
  }
  ot::SourceView sourceText() const override { return "// otrun cpu"; }
  Body loop;
};

enum class Way { kRunOnCpu, kOmpStatic, kOmpDynamic, kTbb, kSpawn };
const char* const kWayNames[] = {"runOnCpu", "ompStatic", "ompDynamic16", "tbb", "spawn"};

// Runs body(lo, hi) over [0, n) on `lanes` threads the given way.
template <class Body>
class Runner {
 public:
  Runner(Way way, int lanes, Body body) : way_(way), lanes_(lanes), body_(body), arena_(lanes) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", lanes);
    setenv("OT_PAR_THREADS", text, 1);
  }

  void run(int64_t n) {
    switch (way_) {
      case Way::kRunOnCpu: {
        LoopBlock<Body> block(body_);
        ot::runOnCpu(block, 0, n);
        break;
      }
      case Way::kOmpStatic:
#pragma omp parallel for schedule(static) num_threads(lanes_)
        for (int64_t i = 0; i < n; ++i) body_(i, i + 1);
        break;
      case Way::kOmpDynamic:
#pragma omp parallel for schedule(dynamic, 16) num_threads(lanes_)
        for (int64_t i = 0; i < n; ++i) body_(i, i + 1);
        break;
      case Way::kTbb:
        arena_.execute([&] {
          tbb::parallel_for(tbb::blocked_range<int64_t>(0, n),
                            [&](const tbb::blocked_range<int64_t>& r) { body_(r.begin(), r.end()); });
        });
        break;
      case Way::kSpawn: {
        std::vector<std::thread> threads;
        for (int t = 1; t < lanes_; ++t) {
          threads.emplace_back([&, t] { body_(n * t / lanes_, n * (t + 1) / lanes_); });
        }
        body_(0, n / lanes_);
        for (std::thread& thread : threads) thread.join();
        break;
      }
    }
  }

 private:
  Way way_;
  int lanes_;
  Body body_;
  tbb::task_arena arena_;
};

// Idle OpenMP and TBB threads spin for a while after a loop; letting them
// fall asleep keeps one way's spinning out of the next one's figures.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

template <class Body>
void measure(benchmark::State& state, Way way, int lanes, int64_t n, Body body) {
  Runner<Body> runner(way, lanes, body);
  settle();
  for (int warm = 0; warm < 3; ++warm) runner.run(n);
  for (auto _ : state) runner.run(n);
  state.SetItemsProcessed(state.iterations() * n);
}

std::vector<float> gX;
std::vector<float> gY;
std::vector<int64_t> gOut;

void overhead(benchmark::State& state, Way way, int64_t n) {
  int64_t* out = gOut.data();
  measure(state, way, 8, n, [out](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) out[i] = i;
  });
}

// ~1000 flops of a dependent chain per item, or cost growing with i.
inline float computeItem(int64_t i, int64_t rounds) {
  float v = static_cast<float>(i & 1023) * 1e-3f;
  for (int64_t k = 0; k < rounds; ++k) v = v * 0.999f + 0.5f;
  return v;
}

enum class Load { kSaxpy, kSaxpyHeavyHead, kCompute, kComputeRamp };
const char* const kLoadNames[] = {"saxpy", "saxpyHeavyHead", "compute", "computeRamp"};
constexpr int64_t kSaxpyItems = 8 << 20;  // x and y: 64 MB together
constexpr int64_t kComputeItems = 1 << 16;

void throughput(benchmark::State& state, Way way, Load load, int lanes) {
  float* x = gX.data();
  float* y = gY.data();
  switch (load) {
    case Load::kSaxpy:
      measure(state, way, lanes, kSaxpyItems, [x, y](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) y[i] = 1.0001f * x[i] + y[i];
      });
      break;
    case Load::kSaxpyHeavyHead:  // the first eighth of the items costs 8 times the rest
      measure(state, way, lanes, kSaxpyItems, [x, y](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
          int passes = i < kSaxpyItems / 8 ? 8 : 1;
          for (int p = 0; p < passes; ++p) y[i] = 1.0001f * x[i] + y[i];
        }
      });
      break;
    case Load::kCompute:
      measure(state, way, lanes, kComputeItems, [y](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) y[i] = computeItem(i, 500);
      });
      break;
    case Load::kComputeRamp:  // cost proportional to i, 1000 flops on average
      measure(state, way, lanes, kComputeItems, [y](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) y[i] = computeItem(i, 1000 * i / kComputeItems);
      });
      break;
  }
}

// The console table, then the figures set side by side.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the median stands for the benchmark, else its one run.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if ((median || single) && !run.error_occurred) {
        nanos_[run.run_name.function_name] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nPer-call overhead on 8 lanes, trivial body (aim: within 2x of oneTBB)\n");
    std::printf("%10s %12s %12s %12s %12s %12s %10s\n", "items", "runOnCpu", "tbb", "ompStatic",
                "ompDyn16", "spawn", "ours/tbb");
    for (int64_t n : {1000, 10000, 100000}) {
      auto us = [&](const char* way) { return get("Overhead/" + std::string(way) + "/" + std::to_string(n)) / 1e3; };
      std::printf("%10lld %10.2fus %10.2fus %10.2fus %10.2fus %10.2fus %9.2fx\n",
                  static_cast<long long>(n), us("runOnCpu"), us("tbb"), us("ompStatic"),
                  us("ompDynamic16"), us("spawn"), us("runOnCpu") / us("tbb"));
    }
    std::printf("\nThroughput: runOnCpu beside the best other way (aim: within 10%% when balanced)\n");
    std::printf("%16s %6s %12s %12s %14s %10s %10s\n", "body", "lanes", "runOnCpu", "best", "(way)",
                "ours/best", "speed-up");
    for (const char* load : kLoadNames) {
      double single = get(std::string("Throughput/") + load + "/runOnCpu/1");
      for (int lanes : {1, 2, 4, 8}) {
        std::string tail = "/" + std::to_string(lanes);
        double ours = get(std::string("Throughput/") + load + "/runOnCpu" + tail);
        double best = 0;
        const char* bestWay = "";
        for (int w = 1; w < 5; ++w) {
          double t = get(std::string("Throughput/") + load + "/" + kWayNames[w] + tail);
          if (t > 0 && (best == 0 || t < best)) {
            best = t;
            bestWay = kWayNames[w];
          }
        }
        std::printf("%16s %6d %10.2fms %10.2fms %14s %9.2fx %9.2fx\n", load, lanes, ours / 1e6,
                    best / 1e6, bestWay, ours / best, single / ours);
      }
    }
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  double get(const std::string& name) const {
    auto found = nanos_.find(name);
    return found == nanos_.end() ? 0 : found->second;
  }
  std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("OT_PAR_THREADS", "8", 1);
  ot::lanePool();  // eight lanes, made before any figure is taken
  gX.assign(kSaxpyItems, 1.0f);
  gY.assign(kSaxpyItems, 2.0f);
  gOut.assign(100000, 0);

  for (int64_t n : {1000, 10000, 100000}) {
    for (int w = 0; w < 5; ++w) {
      std::string name = std::string("Overhead/") + kWayNames[w] + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), overhead, static_cast<Way>(w), n)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (int l = 0; l < 4; ++l) {
    for (int lanes : {1, 2, 4, 8}) {
      for (int w = 0; w < 5; ++w) {
        std::string name = std::string("Throughput/") + kLoadNames[l] + "/" + kWayNames[w] + "/" +
                           std::to_string(lanes);
        benchmark::RegisterBenchmark(name.c_str(), throughput, static_cast<Way>(w),
                                     static_cast<Load>(l), lanes)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // Three interleaved repetitions by default: the machine's other load then
  // falls on every way alike instead of on whichever ran at a bad moment.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=3";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
