// Frames over loopback TLS (sendFrame/receiveFrame through the TLS library)
// beside bare OpenSSL SSL_write/SSL_read on a connection of the same kind
// (TLS 1.3, the same certificate, TCP_NODELAY), all in the same run:
//   *Throughput/<bytes>: one writer thread streams payloads of that size,
//     this thread reads them (bytes_per_second; a frame's payload is a fresh
//     buffer, as the protocol's readers get it, so bare OpenSSL is measured
//     both into one reused buffer and into a fresh one per message);
//   *RoundTrip: a PING as the heartbeat sends it (a 12-byte header and a
//     33-byte payload: SENT and KIND) there and back (bare: the same 45 bytes
//     in one write); p50_us and p99_us.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "runtime/base/clock.h"
#include "runtime/frame/frame.h"
#include "runtime/frame/frame_fields.h"
#include "runtime/testing/loopback_tls.h"

namespace ot {
namespace {

using testing::LoopbackTls;
using testing::StreamPair;

// The heartbeat's PING payload.
std::vector<uint8_t> pingPayload() {
  std::vector<uint8_t> payload;
  appendU64Field(payload, "SENT", 1);
  appendByteField(payload, "KIND", 0);
  return payload;
}

// The process's frame streams, made once.
StreamPair& framePair() {
  static StreamPair pair = LoopbackTls::get().connect();
  return pair;
}

// A bare OpenSSL connection over loopback TCP: the reference.
struct BarePair {
  SocketRef serverSocket, clientSocket;
  SSL* server = nullptr;
  SSL* client = nullptr;
};

BarePair& barePair() {
  static BarePair pair = [] {
    BarePair p;
    LoopbackTls& tls = LoopbackTls::get();
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(serverContext, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(serverContext, 0);
    SSL_CTX_use_certificate_chain_file(serverContext, tls.certPath().c_str());
    SSL_CTX_use_PrivateKey_file(serverContext, tls.keyPath().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(clientContext, TLS1_3_VERSION);
    SSL_CTX_set_verify(clientContext, SSL_VERIFY_NONE, nullptr);
    std::tie(p.serverSocket, p.clientSocket) = tls.tcpPair();
    if (!p.serverSocket || !p.clientSocket) return p;
    p.server = SSL_new(serverContext);
    p.client = SSL_new(clientContext);
    SSL_set_fd(p.server, p.serverSocket->handle());
    SSL_set_fd(p.client, p.clientSocket->handle());
    auto accepted = std::async(std::launch::async, [&] { return SSL_accept(p.server) == 1; });
    bool connected = SSL_connect(p.client) == 1;
    if (!accepted.get() || !connected) p.server = p.client = nullptr;
    return p;
  }();
  return pair;
}

bool bareWrite(SSL* ssl, const void* bytes, size_t count) {
  size_t written = 0;
  return SSL_write_ex(ssl, bytes, count, &written) == 1 && written == count;
}

bool bareReadExact(SSL* ssl, uint8_t* buffer, size_t count) {
  for (size_t have = 0; have < count;) {
    size_t got = 0;
    if (SSL_read_ex(ssl, buffer + have, count - have, &got) != 1) return false;
    have += got;
  }
  return true;
}

// Reports the median and 99th percentile of per-iteration times.
void reportLatency(benchmark::State& state, std::vector<int64_t>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = double(micros[micros.size() / 2]);
  state.counters["p99_us"] = double(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
}

void BM_FrameThroughput(benchmark::State& state) {
  StreamPair& pair = framePair();
  if (!pair.server) return state.SkipWithError("no TLS streams");
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
  const int64_t frames = static_cast<int64_t>(state.max_iterations);
  std::thread writer([&] {
    for (int64_t i = 0; i < frames; ++i)
      if (!sendFrame(*pair.client, "DATA", payload)) return;
  });
  FrameWord kind{};
  for (auto _ : state) {
    auto got = receiveFrame(*pair.server, kind, -1, kFrameCapAfterAuth);
    if (!got) {
      state.SkipWithError("receiveFrame failed");
      break;
    }
    benchmark::DoNotOptimize(got->data());
  }
  writer.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Bare OpenSSL into one buffer used again and again (freshBuffer false), or
// into a new zeroed buffer per message, as a received frame gets: the gap
// between the two is the cost of fresh memory on this machine.
void bareThroughput(benchmark::State& state, bool freshBuffer) {
  BarePair& pair = barePair();
  if (!pair.server) return state.SkipWithError("no bare TLS connection");
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> payload(size, 0x5A);
  std::vector<uint8_t> reused(freshBuffer ? 0 : size);
  const int64_t writes = static_cast<int64_t>(state.max_iterations);
  std::thread writer([&] {
    for (int64_t i = 0; i < writes; ++i)
      if (!bareWrite(pair.client, payload.data(), size)) return;
  });
  for (auto _ : state) {
    std::vector<uint8_t> fresh(freshBuffer ? size : 0);
    uint8_t* buffer = freshBuffer ? fresh.data() : reused.data();
    if (!bareReadExact(pair.server, buffer, size)) {
      state.SkipWithError("SSL_read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  writer.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BareOpenSslThroughput(benchmark::State& state) { bareThroughput(state, false); }
void BM_BareOpenSslFreshBufferThroughput(benchmark::State& state) { bareThroughput(state, true); }

void BM_FrameRoundTrip(benchmark::State& state) {
  StreamPair& pair = framePair();
  if (!pair.server) return state.SkipWithError("no TLS streams");
  std::thread echo([&] {
    FrameWord kind{};
    while (auto got = receiveFrame(*pair.server, kind, -1, kFrameCapAfterAuth)) {
      if (fieldNameIs(kind, "STOP") || !sendFrame(*pair.server, "PONG", *got)) return;
    }
  });
  const std::vector<uint8_t> payload = pingPayload();
  std::vector<int64_t> micros;
  FrameWord kind{};
  for (auto _ : state) {
    int64_t start = monotonicMicros();
    if (!sendFrame(*pair.client, "PING", payload) ||
        !receiveFrame(*pair.client, kind, -1, kFrameCapAfterAuth)) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(monotonicMicros() - start);
  }
  sendFrame(*pair.client, "STOP");
  echo.join();
  reportLatency(state, micros);
}

void BM_BareOpenSslRoundTrip(benchmark::State& state) {
  BarePair& pair = barePair();
  if (!pair.server) return state.SkipWithError("no bare TLS connection");
  const size_t kMessage = kFrameHeaderBytes + pingPayload().size();
  std::thread echo([&] {
    std::vector<uint8_t> buffer(kMessage);
    while (bareReadExact(pair.server, buffer.data(), kMessage)) {
      if (buffer[0] == 0xFF || !bareWrite(pair.server, buffer.data(), kMessage)) return;
    }
  });
  std::vector<uint8_t> message(kMessage, 0), reply(kMessage);
  message[0] = 'P';
  std::vector<int64_t> micros;
  for (auto _ : state) {
    int64_t start = monotonicMicros();
    if (!bareWrite(pair.client, message.data(), kMessage) ||
        !bareReadExact(pair.client, reply.data(), kMessage)) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(monotonicMicros() - start);
  }
  message[0] = 0xFF;
  bareWrite(pair.client, message.data(), kMessage);
  echo.join();
  reportLatency(state, micros);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{64} << 10, int64_t{1} << 20, int64_t{16} << 20, int64_t{64} << 20})
    b->Arg(size);
  b->UseRealTime();
}

BENCHMARK(BM_FrameThroughput)->Apply(sizes);
BENCHMARK(BM_BareOpenSslThroughput)->Apply(sizes);
BENCHMARK(BM_BareOpenSslFreshBufferThroughput)->Apply(sizes);
BENCHMARK(BM_FrameRoundTrip)->UseRealTime();
BENCHMARK(BM_BareOpenSslRoundTrip)->UseRealTime();

}  // namespace
}  // namespace ot

BENCHMARK_MAIN();
