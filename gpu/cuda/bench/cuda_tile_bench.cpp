// What the CUDA worker's own bookkeeping costs per tile, on the fake driver
// (there is no GPU here): a saxpy-shaped tile (x read, y written) issued
// and polled through the worker, beside the same driver calls made by hand
// (the copies through staging or straight from pinned arrays, the three
// events and the launch). The kernel does nothing, so the difference is the
// worker's overhead over the driver calls it has to make. Also takesBlock
// for a cached kernel and for one it must load each time. A summary line
// per tile case closes the output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gpu/cuda/cuda_binding.h"
#include "gpu/cuda/cuda_worker.h"
#include "gpu/cuda/tests/fake_cuda_client.h"
#include "gpu/cuda/tests/test_blocks.h"
#include "par/examples/source_builder.h"
#include "par/host_array/host_array.h"

namespace {

using namespace ot;

const testing::FakeCuda& fake() {
  static const testing::FakeCuda& f = []() -> const testing::FakeCuda& {
    const testing::FakeCuda& loaded = testing::useFakeCuda();
    testing::registerTestKernels(loaded);
    return loaded;
  }();
  return f;
}

// x (read only) and y (written) with one element per item, in saxpy's
// record, run by the idle kernel.
std::unique_ptr<testing::TestBlock> idleBlock(float* x, float* y, int64_t n) {
  static const SourceView text =
      testing::testPtx(" size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 byval", "idle", 48, 2);
  auto block = std::make_unique<testing::TestBlock>(48, text);
  block->arrays[0] = {n * 4, true, false};
  block->arrays[1] = {n * 4, false, false};
  block->put(24, x);
  block->put(32, y);
  return block;
}

// One worker for every case (its kernel cache lives as long).
ParCudaWorker& worker() {
  static std::shared_ptr<ParCudaWorker> w = ParCudaWorker::open(0);
  return *w;
}

// x and y of n floats, pinned when large (large arrays of 1 MiB and more).
struct Arrays {
  Arrays(int64_t n, bool large) {
    const auto bytes = static_cast<uint64_t>(n) * sizeof(float);
    if (large) {
      x.reset(allocLargeArray(bytes, 1, nullptr));
      y.reset(allocLargeArray(bytes, 1, nullptr));
    } else {
      heapX.resize(static_cast<size_t>(n));
      heapY.resize(static_cast<size_t>(n));
    }
  }
  float* xs() { return x ? static_cast<float*>(x.get()) : heapX.data(); }
  float* ys() { return y ? static_cast<float*>(y.get()) : heapY.data(); }
  LargeArrayPtr x, y;
  std::vector<float> heapX, heapY;
};

constexpr int64_t kBlockItems = 1 << 20;  // 4 MiB arrays when large

void workerTile(benchmark::State& state) {
  fake();
  if (!cudaInit()) return state.SkipWithError("no fake driver");
  const int64_t tile = state.range(0);
  const bool large = state.range(1) != 0;
  Arrays a(kBlockItems, large);
  std::unique_ptr<testing::TestBlock> block = idleBlock(a.xs(), a.ys(), kBlockItems);
  SourceView text = block->sourceText();
  std::optional<ParLayout> layout = buildLayout(*block, text, 0, kBlockItems, 0, kBlockItems);
  if (!layout || !worker().prepareBlock(*block, text, &*layout, tile)) {
    return state.SkipWithError("prepareBlock failed");
  }
  int64_t lo = 0;
  for (auto _ : state) {
    auto t = std::make_shared<ParTile>(0, lo, lo + tile);
    if (!worker().issueTile(t, *block, text, &*layout) || worker().pollTile() != t) {
      return state.SkipWithError("the tile did not run");
    }
    lo = (lo + tile) % kBlockItems;
    fake().reset();  // logs would grow without bound
  }
  worker().endBlock();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * tile);
}

// The calls issueTile and pollTile make for a saxpy tile, by hand.
void rawTile(benchmark::State& state) {
  fake();
  if (!cudaInit()) return state.SkipWithError("no fake driver");
  const int64_t tile = state.range(0);
  const bool large = state.range(1) != 0;
  Arrays a(kBlockItems, large);
  const CudaEntryPoints& e = cudaBinding().entries;
  using namespace cuda;
  CUcontext context;
  CUstream main, copies;
  CUevent uploaded, ran, done;
  CUdevice device;
  e.deviceGet(&device, 0);
  e.ctxCreate(&context, 0, device);
  e.streamCreate(&main, 1);
  e.streamCreate(&copies, 1);
  e.eventCreate(&uploaded, 2);
  e.eventCreate(&ran, 2);
  e.eventCreate(&done, 2);
  const size_t bytes = static_cast<size_t>(tile) * sizeof(float);
  CUdeviceptr dx, dy;
  e.memAlloc(&dx, bytes);
  e.memAlloc(&dy, bytes);
  void* upStaging = nullptr;
  void* downStaging = nullptr;
  e.memHostAlloc(&upStaging, 2 * bytes, 0);
  e.memHostAlloc(&downStaging, bytes, 0);
  if (large) {
    e.memHostRegister(a.x.get(), kBlockItems * sizeof(float), 1);
    e.memHostRegister(a.y.get(), kBlockItems * sizeof(float), 1);
  }
  std::unique_ptr<testing::TestBlock> block = idleBlock(a.xs(), a.ys(), kBlockItems);
  std::optional<ParLayout> layout =
      buildLayout(*block, block->sourceText(), 0, kBlockItems, 0, kBlockItems);
  CUmodule module;
  CUfunction function;
  e.moduleLoadDataEx(&module, block->sourceText().data(), 0, nullptr, nullptr);
  e.moduleGetFunction(&function, module, "par_kernel");
  std::vector<uint8_t> record(block->argsBase(), block->argsBase() + 48);
  int64_t lo = 0;
  for (auto _ : state) {
    float* x = a.xs() + lo;
    float* y = a.ys() + lo;
    auto* up = static_cast<uint8_t*>(upStaging);
    if (large) {
      e.memcpyHtoDAsync(dx, x, bytes, copies);
      e.memcpyHtoDAsync(dy, y, bytes, copies);
    } else {
      std::memcpy(up, x, bytes);
      std::memcpy(up + bytes, y, bytes);
      e.memcpyHtoDAsync(dx, up, bytes, copies);
      e.memcpyHtoDAsync(dy, up + bytes, bytes, copies);
    }
    e.eventRecord(uploaded, copies);
    e.streamWaitEvent(main, uploaded, 0);
    setLaunchGeometry(*layout, lo, lo + tile);
    int64_t range[3] = {lo, lo + tile, layout->itemsPerThread};
    uint64_t px = dx - static_cast<uint64_t>(lo) * 4;
    uint64_t py = dy - static_cast<uint64_t>(lo) * 4;
    void* params[4] = {record.data(), range, &px, &py};
    e.launchKernel(function, static_cast<unsigned>((layout->threads + 255) / 256), 1, 1, 256, 1, 1,
                   0, main, params, nullptr);
    e.eventRecord(ran, main);
    e.streamWaitEvent(copies, ran, 0);
    e.memcpyDtoHAsync(large ? static_cast<void*>(y) : downStaging, dy, bytes, copies);
    e.eventRecord(done, copies);
    if (e.eventQuery(done) != 0) return state.SkipWithError("the tile did not run");
    if (!large) std::memcpy(y, downStaging, bytes);
    lo = (lo + tile) % kBlockItems;
    fake().reset();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * tile);
}

// takesBlock of a kernel the worker has loaded, and of one it must load
// each time (texts of twice the cache's entries taken in turn, each the
// one unused for longest when it comes again): what a first sight costs on
// the fake, layout included.
void takesBlock(benchmark::State& state) {
  fake();
  if (!cudaInit()) return state.SkipWithError("no fake driver");
  const bool cached = state.range(0) != 0;
  std::shared_ptr<ParCudaWorker> fresh = ParCudaWorker::open(0);
  std::vector<float> x(1000), y(1000);
  std::unique_ptr<testing::TestBlock> block = idleBlock(x.data(), y.data(), 1000);
  std::vector<SourceView> texts{block->sourceText()};
  if (!cached) {
    const std::string original(block->sourceText());
    const size_t lineEnd = original.find('\n') + 1;
    texts.clear();
    for (uint32_t i = 0; i < 2 * kCudaKernelCacheEntries; ++i) {
      std::string other = original;
      other.insert(lineEnd, "// text " + std::to_string(i) + "\n");
      texts.push_back(examples::keepSourceText(other));
    }
  }
  std::optional<ParLayout> layout = buildLayout(*block, texts[0], 0, 1, 0, 1);
  size_t next = 0;
  for (auto _ : state) {
    if (!fresh->takesBlock(*block, texts[next], &*layout)) return state.SkipWithError("refused");
    next = (next + 1) % texts.size();
    fake().reset();
  }
}

}  // namespace

BENCHMARK(workerTile)
    ->ArgsProduct({{4096, 65536}, {0, 1}})
    ->ArgNames({"items", "pinned"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(rawTile)
    ->ArgsProduct({{4096, 65536}, {0, 1}})
    ->ArgNames({"items", "pinned"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(takesBlock)->Arg(1)->Arg(0)->ArgName("cached")->Unit(benchmark::kMicrosecond);

namespace {

// Sets each tile case's worker time beside the raw calls' time.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Single runs, or the median of repetitions.
      if (run.error_occurred ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
        continue;
      }
      std::string name = run.run_name.str();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      micros_[name.substr(slash + 1)][name.substr(0, slash)] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %12s %12s %14s\n", "tile", "worker", "raw calls", "overhead");
    for (auto& [tile, row] : micros_) {
      if (row.count("workerTile") == 0 || row.count("rawTile") == 0) continue;
      const double worker = row["workerTile"];
      const double raw = row["rawTile"];
      std::printf("%-24s %9.2f us %9.2f us %8.2f us %3.0f%%\n", tile.c_str(), worker, raw,
                  worker - raw, raw > 0 ? 100 * (worker - raw) / raw : 0.0);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> micros_;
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
