// The remote worker's TILE building, per slice of a 32-slice tile, in one
// run: every slice held (its content hash, a lookup of what the daemon
// holds, a 25-byte record) against every slice present (the hash, the bytes
// copied into the payload, the key noted), beside the content hash alone and
// a bare memcpy of the same bytes. Slices of 4 KiB and 64 KiB.
// Prints Google Benchmark's rows; "s/slice" is the time a slice (with an SI
// prefix: 250n is 250 ns).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "remote/tile_payload.h"
#include "runtime/base/content_hash.h"

namespace {

constexpr uint32_t kSlices = 32;

struct Tile {
  std::vector<std::vector<uint8_t>> bytes;
  ot::InputSlices slices;

  explicit Tile(int64_t sliceBytes) {
    for (uint32_t j = 0; j < kSlices; ++j) {
      bytes.emplace_back(static_cast<size_t>(sliceBytes), static_cast<uint8_t>(j + 1));
      slices.at[j] = {{static_cast<uint8_t>(j < 16 ? 0 : 1), j % 16, 4096 * int64_t{j}, sliceBytes},
                      bytes.back().data()};
    }
    slices.count = kSlices;
  }

  // What the worker does once per tile before it builds the payload.
  void hash(ot::ParTile& tile) const {
    for (uint32_t j = 0; j < kSlices; ++j) {
      tile.sliceHashes[j] = ot::contentHash(slices.at[j].bytes, bytes[j].size());
    }
    tile.hashCount = kSlices;
  }
};

void perSlice(benchmark::State& state) {
  state.counters["s/slice"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSlices,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TileAllHeld(benchmark::State& state) {
  const Tile t(state.range(0));
  ot::HeldSlices held;
  ot::TileSendCounts counts;
  ot::ParTile tile(0, 0, 1);
  t.hash(tile);
  benchmark::DoNotOptimize(ot::buildTilePayload(tile, t.slices, false, held, counts));
  for (auto _ : state) {
    t.hash(tile);
    auto payload = ot::buildTilePayload(tile, t.slices, false, held, counts);
    benchmark::DoNotOptimize(payload);
  }
  if (counts.slicesHeld != static_cast<int64_t>(state.iterations()) * kSlices) {
    state.SkipWithError("a slice went present");
  }
  perSlice(state);
}

void BM_TileAllPresent(benchmark::State& state) {
  const Tile t(state.range(0));
  ot::HeldSlices held;
  ot::TileSendCounts counts;
  ot::ParTile tile(0, 0, 1);
  for (auto _ : state) {
    t.hash(tile);
    // resending: every slice goes present, as on a first sight.
    auto payload = ot::buildTilePayload(tile, t.slices, true, held, counts);
    benchmark::DoNotOptimize(payload);
  }
  perSlice(state);
}

void BM_ContentHashAlone(benchmark::State& state) {
  const Tile t(state.range(0));
  ot::ParTile tile(0, 0, 1);
  for (auto _ : state) {
    t.hash(tile);
    benchmark::DoNotOptimize(tile.sliceHashes);
  }
  perSlice(state);
}

void BM_MemcpyAlone(benchmark::State& state) {
  const Tile t(state.range(0));
  std::vector<uint8_t> into(static_cast<size_t>(state.range(0)) * kSlices);
  for (auto _ : state) {
    for (uint32_t j = 0; j < kSlices; ++j) {
      std::memcpy(into.data() + j * t.bytes[j].size(), t.bytes[j].data(), t.bytes[j].size());
    }
    benchmark::DoNotOptimize(into.data());
    benchmark::ClobberMemory();
  }
  perSlice(state);
}

BENCHMARK(BM_TileAllHeld)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TileAllPresent)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ContentHashAlone)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MemcpyAlone)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
