// The fake driver's streams: operations queued in order per stream, run at
// once in immediate mode and on demand in deferred mode (stepped oldest
// first, or completed up to one event's record, pulling in what its waits
// need). A failed kernel makes its context's error sticky: later work of
// that context does nothing.
#include <cstring>

#include "gpu/cuda/tests/fake_driver/fake_cuda_state.h"

namespace ot::fakecuda {
namespace {

void* accessDevice(uint64_t address, uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  return deviceBytes(address, bytes);
}

void runKernel(Operation& op) {
  State& s = state();
  if (s.kernelFailure.remaining > 0 && --s.kernelFailure.remaining == 0) {
    op.context->failed = s.kernelFailure.code;
    return;
  }
  std::vector<void*> params;
  for (std::vector<uint8_t>& value : op.params) params.push_back(value.data());
  FakeCudaLaunch launch{};
  std::memcpy(launch.grid, op.grid, sizeof launch.grid);
  std::memcpy(launch.block, op.block, sizeof launch.block);
  launch.params = params.data();
  launch.paramSizes = op.function->paramSizes.data();
  launch.paramCount = static_cast<int>(params.size());
  launch.deviceBytes = accessDevice;
  op.function->run(&launch);
}

void run(Operation& op) {
  if (op.context->failed != 0) {  // the context's error stops everything after it
    if (op.kind == Operation::kRecord) op.record->ran = true;
    return;
  }
  switch (op.kind) {
    case Operation::kHtoD:
      if (uint8_t* device = deviceBytes(op.device, op.bytes)) {
        std::memcpy(device, op.source, op.bytes);
      }
      break;
    case Operation::kDtoH:
      if (uint8_t* device = deviceBytes(op.device, op.bytes)) {
        std::memcpy(op.destination, device, op.bytes);
      }
      break;
    case Operation::kKernel:
      runKernel(op);
      break;
    case Operation::kRecord:
      op.record->ran = true;
      break;
    case Operation::kWait:
      break;
  }
}

bool runnable(const Operation& op) {
  return op.kind != Operation::kWait || !op.record || op.record->ran;
}

// Runs the stream's first operation.
void runFront(Stream& stream) {
  Operation op = std::move(stream.queue.front());
  stream.queue.pop_front();
  run(op);
}

// The stream whose queue holds the record, or none (it ran already).
Stream* streamHolding(const std::shared_ptr<RecordState>& record) {
  for (auto& stream : state().streams) {
    for (const Operation& op : stream->queue) {
      if (op.kind == Operation::kRecord && op.record == record) return stream.get();
    }
  }
  return nullptr;
}

}  // namespace

// Runs what a wait needs; a record that is queued nowhere counts as run.
void awaitRecord(const std::shared_ptr<RecordState>& record) {
  completeRecord(record);
  record->ran = true;
}

void enqueue(Stream& stream, Operation op) {
  State& s = state();
  op.id = s.nextOperation++;
  op.context = stream.context;
  stream.queue.push_back(std::move(op));
  if (!s.deferred) runStream(stream);
}

void completeRecord(const std::shared_ptr<RecordState>& record) {
  if (!record || record->ran) return;
  Stream* stream = streamHolding(record);
  if (stream == nullptr) return;
  while (!record->ran && !stream->queue.empty()) {
    if (!runnable(stream->queue.front())) {
      awaitRecord(stream->queue.front().record);  // an older record, on another stream
      continue;
    }
    runFront(*stream);
  }
}

void runStream(Stream& stream) {
  while (!stream.queue.empty()) {
    if (!runnable(stream.queue.front())) awaitRecord(stream.queue.front().record);
    runFront(stream);
  }
}

int stepOperations(int n) {
  int ran = 0;
  while (ran < n) {
    Stream* oldest = nullptr;
    for (auto& stream : state().streams) {
      if (stream->queue.empty() || !runnable(stream->queue.front())) continue;
      if (oldest == nullptr || stream->queue.front().id < oldest->queue.front().id) {
        oldest = stream.get();
      }
    }
    if (oldest == nullptr) break;
    runFront(*oldest);
    ++ran;
  }
  return ran;
}

int pendingOperations() {
  int pending = 0;
  for (auto& stream : state().streams) pending += static_cast<int>(stream->queue.size());
  return pending;
}

}  // namespace ot::fakecuda
