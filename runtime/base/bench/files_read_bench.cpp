// filesRead of a file in the page cache beside a plain read(2) of the same
// file into a fresh buffer that is not zero-filled, measured in the same run:
// the reference is the least a whole-file read into new memory costs (the
// system's copy and the first touch of the pages), so the gap is what the
// descriptor table and the buffer's zero-filling add. Rows of the same size
// stand one above the other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/base/files.h"

namespace {

// One file per size, made once and kept under /tmp for the whole run.
const std::string& fileOfSize(size_t size) {
  static std::vector<std::pair<size_t, std::string>> made;
  for (const auto& [madeSize, path] : made) {
    if (madeSize == size) return path;
  }
  std::string path = "/tmp/ot-files-read-bench." + std::to_string(::getpid()) + "." + std::to_string(size);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131);
  ot::filesWrite(path, bytes);
  made.emplace_back(size, path);
  return made.back().second;
}

void filesRead(benchmark::State& state) {
  const std::string& path = fileOfSize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::optional<std::vector<uint8_t>> bytes = ot::filesRead(path);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void plainRead(benchmark::State& state) {
  const std::string& path = fileOfSize(static_cast<size_t>(state.range(0)));
  size_t capacity = static_cast<size_t>(state.range(0)) + 1;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat facts;
    ::fstat(fd, &facts);
    size_t length = 0;
    while (ssize_t n = ::read(fd, buffer.get() + length, capacity - length)) {
      if (n < 0) break;
      length += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void bothReads(benchmark::internal::Benchmark* family) {
  family->RangeMultiplier(16)->Range(4 << 10, 64 << 20);
}

BENCHMARK(filesRead)->Apply(bothReads);
BENCHMARK(plainRead)->Apply(bothReads);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (size_t size = 4 << 10; size <= size_t{64} << 20; size *= 16) ::unlink(fileOfSize(size).c_str());
  return 0;
}
