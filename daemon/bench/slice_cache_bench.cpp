// The slice cache on the daemon's tile path, in one run:
// - a 32-slice TILE read into a block (16 sliced arrays, 16 sliced named
//   buffers) with every slice held, against every slice present (hashed,
//   written and cached), beside a bare memcpy of the same bytes;
// - putCachedSlice on a full cache of 10^5 entries, each store evicting one,
//   with the list kept in order of use against the scan over every entry.
// Prints Google Benchmark's rows, then a summary with the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "daemon/blocks/remote_chunk.h"
#include "daemon/stores/slice_cache.h"
#include "daemon/testing/scan_slice_cache.h"
#include "daemon/tiles/tile_slices.h"
#include "protocol/tile_records.h"
#include "runtime/base/content_hash.h"
#include "runtime/frame/frame_fields.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSlots = 16;  // arrays, and buffers
constexpr uint64_t kCopyBytes = 1 << 20;

ot::KernelSourceStore& store() {
  static auto* instance = new ot::KernelSourceStore();
  return *instance;
}

std::shared_ptr<ot::ParRemoteChunk> slicedChunk() {
  Bytes d;
  ot::appendTextBlob(d, "bench");
  ot::appendTextBlob(d, "// slice cache bench\n");
  ot::appendU32(d, kSlots * 8);
  ot::appendU32(d, kSlots);
  for (uint32_t a = 0; a < kSlots; ++a) {
    ot::appendU32(d, a * 8);
    ot::appendU64(d, a);
    ot::appendU64(d, kCopyBytes);
    d.insert(d.end(), {0, 1, 0});
  }
  ot::appendU32(d, kSlots);
  for (uint32_t b = 0; b < kSlots; ++b) {
    ot::appendTextBlob(d, "b" + std::to_string(b));
    ot::appendU64(d, kCopyBytes);
    d.insert(d.end(), {0, 0, 1});
  }
  uint32_t position = 0;
  ot::LinkSources link;
  auto chunk = ot::readBlockDescription(d, position, {}, 0, store(), link);
  if (!chunk) std::abort();
  return *chunk;
}

struct TileFixture {
  explicit TileFixture(size_t sliceBytes) : chunk(slicedChunk()), cache(int64_t{1} << 30) {
    fnv = ot::sliceSourceFnv(chunk->sourceText());
    bytes.resize(sliceBytes);
    for (size_t i = 0; i < sliceBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 131);
    const uint64_t hash = ot::contentHash(bytes.data(), bytes.size());
    for (uint32_t s = 0; s < 2 * kSlots; ++s) {
      const uint64_t offset = s * 4096;
      ot::appendPresentSlice(present, offset, hash, bytes);
      ot::appendHeldSlice(held, offset, bytes.size(), hash);
      cache.putCachedSlice(
          ot::sliceCacheKey(fnv, s >= kSlots, s % kSlots, static_cast<int64_t>(offset),
                            static_cast<int64_t>(bytes.size())),
          hash, bytes);
    }
  }
  void read(const Bytes& slices) {
    ot::BlockCacheCounters counters;
    auto result =
        ot::readTileSlices(*chunk, fnv, std::span<const uint8_t>(slices), counters, cache);
    if (!result || result->miss) std::abort();
  }

  std::shared_ptr<ot::ParRemoteChunk> chunk;
  ot::SliceCache cache;
  uint32_t fnv = 0;
  Bytes bytes;
  Bytes present;
  Bytes held;
};

void tileAllHeld(benchmark::State& state) {
  TileFixture f(static_cast<size_t>(state.range(0)));
  for (auto _ : state) f.read(f.held);
  state.SetBytesProcessed(state.iterations() * 2 * kSlots * state.range(0));
}

void tileAllPresent(benchmark::State& state) {
  TileFixture f(static_cast<size_t>(state.range(0)));
  for (auto _ : state) f.read(f.present);
  state.SetBytesProcessed(state.iterations() * 2 * kSlots * state.range(0));
}

void tileMemcpy(benchmark::State& state) {
  TileFixture f(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (uint32_t s = 0; s < 2 * kSlots; ++s) {
      const auto& copy = s < kSlots
                             ? static_cast<const ot::ParRemoteChunk::Copy&>(f.chunk->arrays()[s])
                             : f.chunk->buffers()[s - kSlots];
      std::memcpy(copy.bytes.data() + s * 4096, f.bytes.data(), f.bytes.size());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kSlots * state.range(0));
}

constexpr int64_t kEntries = 100000;
constexpr size_t kEntryBytes = 64;

template <class Cache>
void putAtCapacity(benchmark::State& state) {
  Cache cache(kEntries * static_cast<int64_t>(kEntryBytes));
  const Bytes bytes(kEntryBytes, 7);
  int64_t next = 0;
  for (; next < kEntries; ++next) {
    cache.putCachedSlice(ot::sliceCacheKey(5, false, 0, next * 64, 64), 1, bytes);
  }
  for (auto _ : state) {
    cache.putCachedSlice(ot::sliceCacheKey(5, false, 0, next * 64, 64), 1, bytes);
    ++next;
  }
  if (cache.heldBytes() != kEntries * static_cast<int64_t>(kEntryBytes)) std::abort();
}

void putListInOrderOfUse(benchmark::State& state) { putAtCapacity<ot::SliceCache>(state); }
void putScanOverEveryEntry(benchmark::State& state) {
  putAtCapacity<ot::testing::ScanSliceCache>(state);
}

BENCHMARK(tileAllHeld)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(tileAllPresent)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(tileMemcpy)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(putListInOrderOfUse);
BENCHMARK(putScanOverEveryEntry);

// Keeps each row's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) nanos_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void printSummary() const {
    std::printf("\n32-slice tile read, microseconds per tile\n");
    std::printf("%10s %10s %10s %10s %16s\n", "slice", "held", "present", "memcpy",
                "present / held");
    for (const char* size : {"4096", "65536"}) {
      const double held = at("tileAllHeld/", size);
      const double present = at("tileAllPresent/", size);
      std::printf("%10s %10.2f %10.2f %10.2f %16.2f\n", size, held / 1e3, present / 1e3,
                  at("tileMemcpy/", size) / 1e3, present / held);
    }
    const double list = at("putListInOrderOfUse", "");
    const double scan = at("putScanOverEveryEntry", "");
    std::printf(
        "\nputCachedSlice at capacity, %lld entries: list %.0f ns, scan %.0f ns, "
        "scan / list %.0f\n",
        static_cast<long long>(kEntries), list, scan, scan / list);
  }

 private:
  double at(const std::string& family, const std::string& arg) const {
    auto found = nanos_.find(family + arg);
    return found == nanos_.end() ? 0 : found->second;
  }
  std::map<std::string, double> nanos_;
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
