// Trace records a second into the monitor, on 1 and on 8 connections at
// once, while the feed builds its snapshot every 500 ms: the trace listener
// and its readers (each applying records to its own copy and showing them
// under the monitor lock) beside a
// plain receive loop with a 64 KiB buffer that only counts the bytes, over
// the same loopback connections and the same senders.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "monitor/feed/feed_snapshot.h"
#include "monitor/net/socket_stream.h"
#include "monitor/state/monitor_state.h"
#include "monitor/trace/trace_listener.h"
#include "monitor/trace/trace_record.h"
#include "runtime/net/socket.h"

namespace ot {
namespace {

constexpr int64_t kRecordsEach = 1'000'000;  // 48 MB a connection

// Header, one run start and worker name, then issued and done records in
// turn, in sends of 1024 records.
std::vector<uint8_t> traceStream() {
  std::vector<uint8_t> bytes(kTraceHeaderBytes + kRecordsEach * kTraceRecordBytes, 0);
  bytes[0] = 'O';
  bytes[1] = 'T';
  uint8_t* records = bytes.data() + kTraceHeaderBytes;
  records[0] = kTraceRunStart;
  records[kTraceRecordBytes] = kTraceWorkerName;
  std::memcpy(records + kTraceRecordBytes + 8, "vk0", 3);
  for (int64_t i = 2; i < kRecordsEach; ++i) {
    records[i * kTraceRecordBytes] = i % 2 == 0 ? kTraceTileIssued : kTraceTileDone;
  }
  return bytes;
}

void sendAll(uint16_t port, const std::vector<uint8_t>& bytes) {
  SocketRef socket = connectSocket("127.0.0.1", port, 3000);
  if (!socket) return;
  constexpr size_t kChunk = 1024 * kTraceRecordBytes;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    if (!socketSendAll(*socket, bytes.data() + at, static_cast<uint32_t>(n))) return;
  }
  closeSocket(*socket);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Records a second through the trace listener.
double throughListener(int connections, const std::vector<uint8_t>& stream) {
  auto state = std::make_shared<MonitorState>();
  auto listener = std::make_shared<MonTraceListener>();
  listener->socket = listenSocket(0);
  const uint16_t port = socketLocalPort(*listener->socket).value_or(0);
  std::jthread accepting([&](std::stop_token stop) { runTraceListener(state, listener, stop); });
  std::jthread feed([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::string json = buildFeedJson(*state);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < connections; ++i) senders.emplace_back([&] { sendAll(port, stream); });
  }
  // Done when every connection has been read to its end.
  for (;;) {
    {
      std::lock_guard<Mutex> hold(state->lock);
      int ended = 0;
      for (const auto& program : state->programs) ended += program->live ? 0 : 1;
      if (ended == connections) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = secondsSince(start);
  return static_cast<double>(connections) * kRecordsEach / seconds;
}

// Records a second (bytes / 48) through a plain receive loop.
double throughPlainLoop(int connections, const std::vector<uint8_t>& stream) {
  SocketRef listener = listenSocket(0);
  const uint16_t port = socketLocalPort(*listener).value_or(0);
  std::atomic<int64_t> bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> readers;
    std::vector<std::jthread> senders;
    for (int i = 0; i < connections; ++i) senders.emplace_back([&] { sendAll(port, stream); });
    for (int i = 0; i < connections; ++i) {
      SocketRef accepted = acceptSocket(*listener, 5000);
      if (!accepted) break;
      readers.emplace_back([&bytes, accepted] {
        std::vector<uint8_t> buffer(64 * 1024);
        int64_t got = 0;
        while (waitReadable(*accepted, -1)) {
          const int32_t n = socketReceiveSome(*accepted, buffer.data(), static_cast<int32_t>(buffer.size()));
          if (n < 0) break;
          got += n;
        }
        bytes += got;
      });
    }
  }
  const double seconds = secondsSince(start);
  return static_cast<double>(bytes.load() / kTraceRecordBytes) / seconds;
}

}  // namespace
}  // namespace ot

int main() {
  const std::vector<uint8_t> stream = ot::traceStream();
  std::printf("%12s %22s %22s %8s\n", "connections", "listener records/s", "plain loop records/s", "ratio");
  // Each side's best of three rounds, taken in turn: the first round of a
  // process runs cold (its first connections, a clock not yet raised), which
  // alone made the 1-connection plain loop look slower than the listener.
  constexpr int kRounds = 3;
  for (const int connections : {1, 8}) {
    double plain = 0;
    double listener = 0;
    for (int round = 0; round < kRounds; ++round) {
      plain = std::max(plain, ot::throughPlainLoop(connections, stream));
      listener = std::max(listener, ot::throughListener(connections, stream));
    }
    std::printf("%12d %22.0f %22.0f %8.2f\n", connections, listener, plain, listener / plain);
  }
  return 0;
}
