// Throughput of contentHash beside memcpy of the same buffer, measured in the
// same run, from 4 KiB up to sizes far beyond the caches. Prints Google
// Benchmark's rows, then one summary line per size with the ratio.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/base/content_hash.h"

namespace {

std::vector<uint8_t> filledBuffer(size_t size) {
  std::vector<uint8_t> buffer(size);
  for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  return buffer;
}

void contentHashThroughput(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> source = filledBuffer(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    uint64_t hash = ot::contentHash(source.data(), size);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void memcpyThroughput(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> source = filledBuffer(size);
  std::vector<uint8_t> target(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(target.data(), source.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

constexpr int64_t kSmallest = 4 << 10;
constexpr int64_t kLargest = 64 << 20;

BENCHMARK(contentHashThroughput)->RangeMultiplier(4)->Range(kSmallest, kLargest);
BENCHMARK(memcpyThroughput)->RangeMultiplier(4)->Range(kSmallest, kLargest);

// Keeps each row's bytes per second so that the summary can set the hash
// beside memcpy of the same size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string family = name.substr(0, slash);
      long size = std::stol(name.substr(slash + 1));
      (family == "memcpyThroughput" ? memcpyRates_ : hashRates_)[size] = rate->second.value;
    }
  }

  void printSummary() const {
    std::printf("\n%10s %14s %14s %8s\n", "bytes", "hash GB/s", "memcpy GB/s", "ratio");
    for (const auto& [size, hashRate] : hashRates_) {
      auto copy = memcpyRates_.find(size);
      if (copy == memcpyRates_.end()) continue;
      std::printf("%10ld %14.2f %14.2f %8.2f\n", size, hashRate / 1e9, copy->second / 1e9,
                  hashRate / copy->second);
    }
  }

 private:
  std::map<long, double> hashRates_;
  std::map<long, double> memcpyRates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
