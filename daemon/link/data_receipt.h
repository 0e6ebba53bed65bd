// DATA, received straight into the block: each whole array NEED asked for
// is read from the link into its copy in the block, hashed there piece by
// piece as it lands, and only then handed on (to the slice cache); no frame
// buffer holds the arrays on the way. The block-memory budget is charged as
// the bytes come, piece by piece, just before each piece is written, so a
// link that announces DATA and sends nothing holds none of it. A large
// array is hashed, and copied when asked, by a thread of its own that
// trails its bytes (trailing_pass.h). The connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "daemon/blocks/block_memory_budget.h"
#include "daemon/blocks/remote_chunk.h"
#include "protocol/array_entries.h"
#include "runtime/base/large_buffer.h"
#include "runtime/frame/frame_floor.h"
#include "runtime/tls/tls_stream.h"

namespace ot {

// A whole array that NEED asks for, as its HashEntry described it.
struct WantedArray {
  NeedEntry entry;  // the kind byte as received, the index
  uint64_t length = 0;
  uint64_t hash = 0;
};

enum class DataReceipt {
  Filled,       // every entry that came is in the block (ARRAYS may end early)
  MemoryShort,  // the budget ran out while bytes came: the rest was dropped
  Refused,      // an entry did not name the wanted array, its size or its hash
  Lost,         // no DATA came in time, another kind came, or the link failed
};

// What becomes of each wanted array as it comes; each is handed the wanted
// array as the element of receiveDataArrays's `wanted` itself.
struct ArrayHandlers {
  // Whether a copy of a large array is made as its bytes land, by the
  // thread that trails them (trailing_pass.h), for `received`; asked only
  // for arrays that have such a thread; none when empty.
  std::function<bool(const WantedArray&)> copiesAsItLands;
  // Called for each entry once its bytes are in the block and match the
  // wanted hash: the wanted array, the bytes in the block's copy, and the
  // copy made as they landed (empty when none was made).
  std::function<void(const WantedArray&, std::span<const uint8_t>, ByteBuffer)> received;
};

// Reads the DATA frame after a NEED for `wanted` into the block's copies,
// header and payload at the pace's rate (its first window, from NEED, the
// wait for DATA; a frame that falls behind is Lost). The frame's ARRAYS field
// (the first of the name) holds one entry per wanted array, in NEED's
// order; an ARRAYS that ends early leaves the rest as they are, and one
// that runs past the payload counts as absent; every other field and byte
// is read and dropped as it comes. The bytes written are added to memory
// from the budget; when the budget cannot grant a piece, the frame's rest
// is dropped and the answer is MemoryShort. Refused and Lost leave the link
// to end (a Refused read stops where the violation was).
DataReceipt receiveDataArrays(TlsStream& stream, FramePace& pace, ParRemoteChunk& block,
                              const std::vector<WantedArray>& wanted, BlockMemoryBudget& budget,
                              BlockMemoryReservation& memory, const ArrayHandlers& handlers);

}  // namespace ot
