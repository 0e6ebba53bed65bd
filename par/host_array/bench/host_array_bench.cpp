// What the write watch costs and what it saves: the first write into an
// armed large array (one fault that lifts the protection of the whole
// array) and an unchanged hostArrayVersion, beside the two ways of knowing
// an array without it: hashing it with the content hash and copying it.
// Sizes from 64 KiB to 1 GiB, all in one run; a summary line per size
// closes the output.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "par/host_array/host_array.h"
#include "par/host_array/host_array_version.h"
#include "par/host_array/host_array_watch.h"
#include "runtime/base/content_hash.h"

namespace {

// A large array with every page written once (so the protection changes
// meet populated page tables, as in a program's arrays).
ot::LargeArrayPtr filledArray(size_t size) {
  ot::LargeArrayPtr array(ot::allocLargeArray(size, 1, nullptr));
  auto* bytes = static_cast<uint8_t*>(array.get());
  if (bytes != nullptr) {
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  }
  return array;
}

double secondsNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void firstWriteAfterArming(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  ot::LargeArrayPtr array = filledArray(size);
  auto* bytes = static_cast<volatile uint8_t*>(array.get());
  if (bytes == nullptr) return state.SkipWithError("no memory");
  double armSeconds = 0;
  for (auto _ : state) {
    double armed = secondsNow();
    if (!ot::watchWrites(array.get())) return state.SkipWithError("watchWrites failed");
    double start = secondsNow();
    bytes[size / 2] = 1;
    double end = secondsNow();
    armSeconds += start - armed;
    state.SetIterationTime(end - start);
  }
  state.counters["arm_us"] = benchmark::Counter(armSeconds * 1e6 / static_cast<double>(state.iterations()));
}

void unchangedVersion(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  ot::LargeArrayPtr array = filledArray(size);
  if (array == nullptr) return state.SkipWithError("no memory");
  int64_t first = ot::hostArrayVersion(array.get());
  for (auto _ : state) {
    int64_t version = ot::hostArrayVersion(array.get());
    benchmark::DoNotOptimize(version);
    if (version != first) return state.SkipWithError("the version changed");
  }
}

void contentHashOfArray(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  ot::LargeArrayPtr array = filledArray(size);
  if (array == nullptr) return state.SkipWithError("no memory");
  for (auto _ : state) {
    uint64_t hash = ot::contentHash(array.get(), size);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void copyOfArray(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  ot::LargeArrayPtr array = filledArray(size);
  if (array == nullptr) return state.SkipWithError("no memory");
  std::vector<uint8_t> target(size, 1);
  for (auto _ : state) {
    std::memcpy(target.data(), array.get(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

constexpr int64_t kSmallest = 64 << 10;
constexpr int64_t kLargest = int64_t{1} << 30;

BENCHMARK(firstWriteAfterArming)->RangeMultiplier(16)->Range(kSmallest, kLargest)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(unchangedVersion)->RangeMultiplier(16)->Range(kSmallest, kLargest)->Unit(benchmark::kMicrosecond);
BENCHMARK(contentHashOfArray)->RangeMultiplier(16)->Range(kSmallest, kLargest)->Unit(benchmark::kMicrosecond);
BENCHMARK(copyOfArray)->RangeMultiplier(16)->Range(kSmallest, kLargest)->Unit(benchmark::kMicrosecond);

// Keeps each row's time per iteration (in microseconds) by benchmark and
// size, so the summary can set the watch beside hashing and copying.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      int64_t size = std::stoll(name.substr(slash + 1));
      double micros = run.GetAdjustedRealTime();  // in the row's unit: microseconds
      micros_[size][name.substr(0, slash)] = micros;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%10s %14s %14s %14s %14s %12s\n", "size", "first write", "version", "hash",
                "copy", "hash/write");
    for (auto& [size, row] : micros_) {
      double write = row["firstWriteAfterArming"];
      std::printf("%8lld K %11.3f us %11.3f us %11.3f us %11.3f us %11.1fx\n",
                  static_cast<long long>(size >> 10), write, row["unchangedVersion"],
                  row["contentHashOfArray"], row["copyOfArray"],
                  write > 0 ? row["contentHashOfArray"] / write : 0.0);
    }
  }

 private:
  std::map<int64_t, std::map<std::string, double>> micros_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
