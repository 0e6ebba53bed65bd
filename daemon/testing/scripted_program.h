// Test fixture: a program as the daemon meets it, played by the test on the
// scripted TLS peer (protocol/testing/scripted_peer.h). ProgramLinks opens
// both links the way a conforming program does; OfferedBlock writes a real
// block's HOLDS, PREPARE, DATA and TILE payloads from the block's own
// arrays the way the remote worker writes them, and reads DONE results back
// into them, so daemon tests compare results with the CPU's instead of
// trusting them. One thread drives a program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "par/chunk.h"
#include "par/layout.h"
#include "protocol/handshake.h"
#include "protocol/heartbeat.h"
#include "protocol/testing/scripted_peer.h"
#include "protocol/tile_messages.h"

namespace ot::testing {

struct ProgramLinks {
  std::unique_ptr<ScriptedPeer> control;
  std::unique_ptr<ScriptedPeer> results;
  HandshakeBytes token{};

  // Both links to 127.0.0.1:port (from the local address `from`, when
  // given): HELLO, AUTH with the secret's proof and this process's layout,
  // OK, then HELLO, RESULTS, OK, each within a program's waits. None when
  // any step fails.
  static std::optional<ProgramLinks> open(uint16_t port, std::string_view secret = "",
                                          const std::string& from = "");

  // The next frame of a kind on the control link, skipping none.
  std::optional<Bytes> expect(FrameKind kind, int32_t timeoutMs = 10000) {
    return control->expect(kind, timeoutMs);
  }
  // The next DONE body on the results link.
  std::optional<Bytes> nextDone(int32_t timeoutMs = 10000) {
    return results->expect(FrameKind::Done, timeoutMs);
  }
  // PING (heartbeat) and its PONG.
  std::optional<Pong> ping(uint64_t sent = 1);
};

// One block of the program, described for a daemon over [0, items).
class OfferedBlock {
 public:
  // The layout is the block's for its first plain SPIR-V section (as the
  // daemon's Vulkan worker picks it); valid() is false without one.
  OfferedBlock(ParChunk& block, int64_t items);

  bool valid() const { return layout_.has_value(); }
  const ParLayout& layout() const { return *layout_; }
  int64_t items() const { return items_; }

  // HOLDS: the description with the source, without the record.
  Bytes holds() const;
  // PREPARE: the description with the record (and the source unless the
  // daemon has it), SRCHASH, TILE, N and one HashEntry per whole array and
  // named buffer.
  Bytes prepare(int64_t tileItems, bool withSource = true) const;
  // DATA for a NEED: the whole bytes of every listed array and buffer.
  Bytes data(std::span<const uint8_t> needPayload) const;
  // TILE [lo, hi): one slice record per sliced array and then sliced named
  // buffer, present, or held (hash only) where `held` says so.
  Bytes tile(int64_t index, int64_t lo, int64_t hi, bool held = false) const;
  // The content hash of the kernel source, as SRCHASH carries it.
  uint64_t sourceHash() const;

  // Writes a DONE's result slices into the block's arrays and buffers (the
  // remote worker's copy-back); false when the body is no result or a
  // record does not fit.
  bool applyResult(std::span<const uint8_t> donePayload) const;

 private:
  // The bytes of sliced or whole array `a` / global `g` of the block.
  uint8_t* arrayData(uint32_t a) const;
  uint8_t* globalData(uint32_t g) const;

  ParChunk& block_;
  int64_t items_;
  SourceView source_;
  std::optional<ParLayout> layout_;
};

// The whole preparation as a program runs it: PREPARE, NEED, DATA, then the
// ANSWER's TAKEN (none when a step failed).
std::optional<uint8_t> prepareBlock(ProgramLinks& links, const OfferedBlock& block,
                                    int64_t tileItems);

}  // namespace ot::testing
