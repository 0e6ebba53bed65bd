// The daemon protocol's catalogue, shared by the daemon and the programs'
// remote worker: the protocol number and version, the fifteen frame kinds,
// the field names, the BYE reasons, the ANSWER codes, and every time-out and
// limit of both sides. Constants and two pure lookups; any thread.
//
//   control link:  HELLO > AUTH < OK|BYE >, then PING/PONG, HOLDS/ANSWER,
//                  PREPARE/NEED/DATA/ANSWER, TILE, FINISH
//   results link:  HELLO > RESULTS < OK|BYE >, then DONE frames only
//
// Frame and field layout: runtime/frame/frame_format.h. The BLOCK field:
// block_description.h; HASHES, LIST and ARRAYS records: array_entries.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/frame/frame_format.h"

namespace ot {

inline constexpr uint32_t kProtocolNumber = 8;
inline constexpr std::string_view kProtocolVersion = "1.0.4";

// The daemon's TCP port when none is given.
inline constexpr uint16_t kDaemonPort = 7227;

// NONCE, PROOF and TOKEN are exactly this long.
inline constexpr size_t kHandshakeBytes = 32;

enum class FrameKind {
  Hello,    // daemon > program, first frame of both links
  Auth,     // program > daemon, control link
  Ok,       // daemon > program, both links
  Bye,      // daemon > program, both links; the link closes after it
  Results,  // program > daemon, results link
  Ping,     // program > daemon
  Pong,     // daemon > program
  Holds,    // program > daemon: would you take this block?
  Answer,   // daemon > program, after HOLDS and after DATA
  Prepare,  // program > daemon
  Need,     // daemon > program
  Data,     // program > daemon
  Tile,     // program > daemon
  Done,     // daemon > program, results link
  Finish,   // program > daemon, unanswered
};

// The kind's word as it travels ("HELLO", ...).
std::string_view kindWord(FrameKind kind);
// The kind a received word names; none for any other word.
std::optional<FrameKind> kindOf(const FrameWord& word);

// Field names.
inline constexpr std::string_view kFieldProto = "PROTO";
inline constexpr std::string_view kFieldNonce = "NONCE";
inline constexpr std::string_view kFieldVersion = "VERSION";
inline constexpr std::string_view kFieldIdent = "IDENT";
inline constexpr std::string_view kFieldMachine = "MACHINE";
inline constexpr std::string_view kFieldDepth = "DEPTH";
inline constexpr std::string_view kFieldFloor = "FLOOR";
inline constexpr std::string_view kFieldVramTotal = "VRAMTOT";
inline constexpr std::string_view kFieldVramFree = "VRAMFREE";
inline constexpr std::string_view kFieldRamTotal = "RAMTOT";
inline constexpr std::string_view kFieldRamFree = "RAMFREE";
inline constexpr std::string_view kFieldLayout = "LAYOUT";
inline constexpr std::string_view kFieldProof = "PROOF";
inline constexpr std::string_view kFieldToken = "TOKEN";
inline constexpr std::string_view kFieldWhy = "WHY";
inline constexpr std::string_view kFieldSent = "SENT";
inline constexpr std::string_view kFieldKind = "KIND";
inline constexpr std::string_view kFieldPad = "PAD";
inline constexpr std::string_view kFieldAvailable = "AVAILABLE";
inline constexpr std::string_view kFieldQueued = "QUEUED";
inline constexpr std::string_view kFieldBlock = "BLOCK";
inline constexpr std::string_view kFieldTaken = "TAKEN";
inline constexpr std::string_view kFieldNeedMb = "NEEDMB";
inline constexpr std::string_view kFieldFreeMb = "FREEMB";
inline constexpr std::string_view kFieldSourceHash = "SRCHASH";
inline constexpr std::string_view kFieldTile = "TILE";
inline constexpr std::string_view kFieldItems = "N";
inline constexpr std::string_view kFieldHashes = "HASHES";
inline constexpr std::string_view kFieldList = "LIST";
inline constexpr std::string_view kFieldArrays = "ARRAYS";
inline constexpr std::string_view kFieldIndex = "INDEX";
inline constexpr std::string_view kFieldLo = "LO";
inline constexpr std::string_view kFieldHi = "HI";
inline constexpr std::string_view kFieldSlices = "SLICES";
inline constexpr std::string_view kFieldRefused = "REFUSED";
inline constexpr std::string_view kFieldMiss = "MISS";
inline constexpr std::string_view kFieldParts = "PARTS";
inline constexpr std::string_view kFieldPartSets = "NBACK";
inline constexpr std::string_view kFieldKernelMicros = "KERNELUS";

// BYE reasons (WHY).
inline constexpr std::string_view kWhyAnotherLayout = "another data layout";
inline constexpr std::string_view kWhyVersionOrSecret = "version or pool secret";
inline constexpr std::string_view kWhyNoSuchSession = "no such session";

// ANSWER's TAKEN byte.
enum class Taken : uint8_t {
  Declined = 0,     // nimby window, or no worker takes (or prepares) the block
  Yes = 1,          // a GPU worker takes the block (after DATA: it runs)
  Busy = 2,         // another program owns the GPUs
  MemoryShort = 3,  // after DATA only, with NEEDMB and FREEMB
};

// PING's KIND.
inline constexpr uint8_t kPingHeartbeat = 0;
inline constexpr uint8_t kPingUploadProbe = 1;
inline constexpr uint32_t kUploadProbeBytes = 1u << 20;  // PAD of an upload probe

// Time-outs, in milliseconds, on the side that waits.
inline constexpr int32_t kConnectTimeoutMs = 3000;     // program: TCP connect
inline constexpr int32_t kHandshakeReplyMs = 5000;     // program: HELLO, OK, each PONG
inline constexpr int32_t kHoldsAnswerMs = 30000;       // program: ANSWER after HOLDS
inline constexpr int32_t kPrepareReplyMs = 60000;      // program: NEED, then ANSWER after DATA
inline constexpr int32_t kFirstFrameMs = 10000;        // daemon: AUTH or RESULTS
inline constexpr int32_t kDataWaitMs = 60000;          // daemon: DATA after NEED
inline constexpr int32_t kHoldsOwnershipMs = 20000;    // daemon: GPUs for HOLDS
inline constexpr int32_t kPrepareOwnershipMs = 50000;  // daemon: GPUs for PREPARE
inline constexpr int32_t kOwnershipRetryMs = 5;        // daemon: between tries for the GPUs

// Limits.
inline constexpr uint32_t kDaemonDepthMax = 3;      // HELLO's DEPTH at most
inline constexpr uint64_t kDaemonFloorMin = 1024;   // HELLO's FLOOR at least, in items
inline constexpr uint32_t kDescribedSlotsMax = 16;  // arrays, and named buffers, per block
inline constexpr uint32_t kNeedEntriesMax = 32;     // NeedEntry records per NEED
inline constexpr uint32_t kSliceRecordsMax = 32;    // slice records per TILE

}  // namespace ot
