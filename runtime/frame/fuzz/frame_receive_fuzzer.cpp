// libFuzzer target over receiveFrame as a peer drives it: frame headers,
// the length cap, the payload buffer's growth and the ends of a stream,
// through a real TlsStream whose session is the in-memory stand-in TLS
// library (runtime/testing/memory_tls.h). Each frame read must be exactly
// the bytes the peer sent, and each refusal must leave the stream as
// receiveFrame promises: open after a header time-out, closed otherwise.
//
// Input: byte 0 picks the cap, byte 1 the most one read hands over (of the
// input's own bytes; filler comes 64 KiB or more at a time), byte 2 how the
// stream ends (bit 0: a stall or the end of the stream) and whether filler
// may be long (bits 1 and 2), bytes 3-6 a count of filler bytes (LE) that
// follow the rest of the input on the stream, so payloads pass the buffer's
// first reservation and grow.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "runtime/base/little_endian.h"
#include "runtime/frame/frame.h"
#include "runtime/testing/memory_tls.h"

namespace {

constexpr size_t kSettingsBytes = 7;
constexpr uint32_t kFillerMax = 20u << 20;
constexpr uint64_t kFillerPiece = 64u << 10;
constexpr uint32_t kCaps[] = {ot::kFrameCapBeforeAuth, ot::kFrameCapAfterAuth, 24u << 20};

// Filler byte i is the low byte of i, so a run of it is a copy out of this.
const std::array<uint8_t, 256> kFillerCycle = [] {
  std::array<uint8_t, 256> cycle{};
  for (size_t i = 0; i < cycle.size(); ++i) cycle[i] = static_cast<uint8_t>(i);
  return cycle;
}();

// The byte stream the peer sends: the input after its settings, then the
// filler; read in pieces of at most `piece` bytes.
struct Peer {
  std::span<const uint8_t> head;
  uint64_t filler = 0;
  uint64_t at = 0;  // bytes handed to the reader so far
  int piece = 1;
  bool endsByStall = false;

  uint64_t total() const { return head.size() + filler; }

  // Copies stream bytes [from, from + count) into out.
  void copy(uint64_t from, uint8_t* out, size_t count) const {
    while (count > 0) {
      size_t n;
      if (from < head.size()) {
        n = std::min<size_t>(count, head.size() - from);
        std::memcpy(out, head.data() + from, n);
      } else {
        size_t cycleAt = static_cast<size_t>((from - head.size()) % kFillerCycle.size());
        n = std::min(count, kFillerCycle.size() - cycleAt);
        std::memcpy(out, kFillerCycle.data() + cycleAt, n);
      }
      from += n;
      out += n;
      count -= n;
    }
  }

  // Whether stream bytes [from, from + count) equal bytes.
  bool holds(uint64_t from, const uint8_t* bytes, size_t count) const {
    uint8_t chunk[4096];
    for (size_t done = 0; done < count;) {
      size_t n = std::min(count - done, sizeof chunk);
      copy(from + done, chunk, n);
      if (std::memcmp(chunk, bytes + done, n) != 0) return false;
      done += n;
    }
    return true;
  }
};

int peerPending(void* context) {
  auto* peer = static_cast<Peer*>(context);
  uint64_t left = peer->total() - peer->at;
  if (left == 0) return peer->endsByStall ? 0 : 1;  // 1: the read that ends it comes at once
  return static_cast<int>(std::min<uint64_t>(left, INT_MAX));
}

int peerRead(void* context, void* buffer, int count) {
  auto* peer = static_cast<Peer*>(context);
  uint64_t left = peer->total() - peer->at;
  // Filler comes in pieces of 64 KiB or more, so 20 MiB of it stays quick.
  uint64_t piece = peer->at < peer->head.size() ? uint64_t(peer->piece)
                                                : std::max<uint64_t>(peer->piece, kFillerPiece);
  size_t n = static_cast<size_t>(std::min<uint64_t>({left, uint64_t(count), piece}));
  peer->copy(peer->at, static_cast<uint8_t*>(buffer), n);
  peer->at += n;
  return static_cast<int>(n);  // 0 once the stream is done: its end
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSettingsBytes) return 0;
  Peer peer;
  const uint32_t cap = kCaps[data[0] % 3];
  peer.piece = 1 << (data[1] % 21);
  peer.endsByStall = (data[2] & 1) != 0;
  // A quarter of the inputs (byte 2's bits 1 and 2 set) may send up to
  // 20 MiB of filler; the others at most 4 KiB, so most runs stay quick.
  const uint32_t filler = ot::loadLittleEndian<uint32_t>(data + 3);
  peer.filler = (data[2] & 6) == 6 ? std::min(filler, kFillerMax) : filler % 4096;
  peer.head = std::span(data + kSettingsBytes, size - kSettingsBytes);

  const MemoryTlsPeer callbacks{&peer, peerPending, peerRead, nullptr};
  check(ot::testing::attachMemoryTls(OT_FUZZ_MEMORY_TLS, &callbacks));
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  ot::TlsStream stream(std::make_shared<ot::Socket>(fds[0]));
  check(ot::tlsConnect(stream, "fuzz"));

  for (;;) {
    const uint64_t start = peer.at;
    ot::FrameWord kind{};
    // No waits: a stalled peer is a time-out at once.
    std::optional<std::vector<uint8_t>> payload = ot::receiveFrame(stream, kind, 0, cap, 0);
    const uint64_t left = peer.total() - start;
    if (payload) {
      check(left >= ot::kFrameHeaderBytes + payload->size() && payload->size() <= cap);
      check(peer.holds(start, kind.data(), kind.size()));
      uint8_t length[4];
      peer.copy(start + ot::kWordBytes, length, sizeof length);
      check(ot::loadLittleEndian<uint32_t>(length) == payload->size());
      check(peer.holds(start + ot::kFrameHeaderBytes, payload->data(), payload->size()));
      check(peer.at == start + ot::kFrameHeaderBytes + payload->size());
      check(ot::streamIsOpen(stream));
      continue;
    }
    // Refused: the reason follows from what was left on the stream.
    if (left < ot::kFrameHeaderBytes) {
      check(ot::streamIsOpen(stream) == peer.endsByStall);  // a time-out, or the end
    } else {
      uint8_t length[4];
      peer.copy(start + ot::kWordBytes, length, sizeof length);
      const uint32_t announced = ot::loadLittleEndian<uint32_t>(length);
      check(announced > cap || left < ot::kFrameHeaderBytes + uint64_t{announced});
      check(!ot::streamIsOpen(stream));  // past the cap, or cut inside the payload
    }
    break;
  }
  ot::closeStream(stream);
  close(fds[1]);
  return 0;
}
