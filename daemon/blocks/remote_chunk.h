// ParRemoteChunk: a program's block as the daemon rebuilds it from a block
// description, without the program's memory. Every argument array and named
// buffer gets a lazily zeroed copy in daemon memory, and each array's
// address slot in the argument record holds its copy's address; DATA,
// slice-cache hits and tile slices fill the copies through writeChunkBytes,
// and the daemon's GPU workers run tiles against the chunk as against a
// block of their own.
//
// A chunk belongs to the connection thread that decoded it (its GPU workers
// use it on that thread); it takes no locks. Its source text is shared with
// the kernel-source store, which does not let it go while the chunk lives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/blocks/zeroed_bytes.h"
#include "daemon/stores/kernel_source_store.h"
#include "par/chunk.h"
#include "protocol/block_description.h"

namespace ot {

class ParRemoteChunk final : public ParChunk {
 public:
  // One array or named buffer as described, with its copy (size + 16 bytes;
  // the 16 spare bytes are never written through writeChunkBytes). The
  // copy's bytes are written (by writeChunkBytes, by the GPU workers); its
  // size and address never change.
  struct Copy {
    uint64_t size = 0;
    bool readOnly = false;
    bool writeOnly = false;
    bool sliced = false;  // travels in per-tile slices
    ZeroedBytes bytes;
  };
  struct ArrayCopy : Copy {
    uint64_t id = 0;
    uint32_t pointerOffset = 0;
  };
  struct BufferCopy : Copy {
    std::string name;
  };

  ParRemoteChunk(std::string name, KernelSourceRef source, std::vector<uint8_t> record,
                 std::vector<ArrayCopy> arrays, std::vector<BufferCopy> buffers);

  // --- ParChunk. Array queries compare the 32-bit id, sign-extended, with
  // the described 64-bit ids (so ids of 2^31 and above find nothing) and
  // answer for the first match; buffer queries answer for the first buffer
  // of the name.
  uint64_t globalAddress(std::string_view name) const override;
  int64_t globalBytes(std::string_view name) const override;
  int64_t arrayBytes(uint32_t id) const override;
  bool arrayReadOnly(uint32_t id) const override;
  bool globalReadOnly(std::string_view name) const override;
  SourceView sourceText() const override { return source_.source()->text(); }
  bool globalWriteOnly(std::string_view name) const override;
  bool arrayWriteOnly(uint32_t id) const override;
  uint8_t* argsBase() override { return record_.data(); }
  int64_t argsBytes() const override { return static_cast<int64_t>(record_.size()); }
  std::string_view blockName() const override { return name_; }
  // Device reduction partials go back to the program as they are (PARTS).
  bool defersReduction() const override { return true; }
  bool hasDescribedArrays() const override { return true; }
  int64_t describedArrayPtrOffset(uint32_t id) const override;
  // The layout's record, arrays, reductions and globals lie inside what was
  // described: each array's slot holds the address of the copy of its id,
  // and no size exceeds its copy.
  bool acceptsLayout(const ParLayout& layout) const override;

  // --- The daemon's own view, in description order.
  const std::vector<ArrayCopy>& arrays() const { return arrays_; }
  const std::vector<BufferCopy>& buffers() const { return buffers_; }
  const KernelSourceRef& source() const { return source_.source(); }
  // The index of the first buffer of that name, or -1.
  int32_t findBufferIndex(std::string_view name) const;

  // "<ParRemoteChunk>(arrayCount, bufferCount)".
  std::string describe() const;

 private:
  const ArrayCopy* findArray(uint32_t id) const;
  const BufferCopy* findBuffer(std::string_view name) const;

  std::string name_;
  KernelSourceHold source_;  // the store does not let it go while the block lives
  std::vector<uint8_t> record_;  // the argument record, of the described size
  std::vector<ArrayCopy> arrays_;
  std::vector<BufferCopy> buffers_;
};

// The copy of array (buffer false) or buffer (buffer true) `index`; none
// unless 0 <= index < count.
const ParRemoteChunk::Copy* chunkCopy(const ParRemoteChunk& chunk, bool buffer, int64_t index);

// Copies `bytes` into array (buffer false) or buffer (buffer true) `index`
// of the chunk at byte `offset`; false, writing nothing, unless 0 <= index <
// count, offset >= 0 and the bytes end within the described size.
bool writeChunkBytes(ParRemoteChunk& chunk, bool buffer, int64_t index, int64_t offset,
                     std::span<const uint8_t> bytes);
// The same, returning the bytes' contentHash, taken as they are copied
// (copyHashing); none, writing nothing, where writeChunkBytes is false.
std::optional<uint64_t> writeChunkBytesHashing(ParRemoteChunk& chunk, bool buffer, int64_t index,
                                               int64_t offset, std::span<const uint8_t> bytes);

// Rebuilds a block from its description (the BLOCK field of HOLDS or
// PREPARE) starting at `position`, which ends just after it. The source: the
// bytes sent (the store's kept text when it keeps those bytes, else a text
// of the link's own, which the store keeps only once a worker takes its
// block: KernelSourceStore::keep); or, when none were sent and sourceHash is
// not 0, the text of that hash among those this link sent before (an
// unknown hash gives the empty text, which no worker takes). A source sent
// with bytes is noted as this link's. A description that breaks the limits,
// or memory that cannot be had, refuses the block, never the process. With
// a pool the large copies come from it (and go back to it with the chunk).
Decoded<std::shared_ptr<ParRemoteChunk>> readBlockDescription(
    std::span<const uint8_t> bytes, uint32_t& position, BlockDescriptionSwitches switches,
    uint64_t sourceHash, const KernelSourceStore& store, LinkSources& link,
    const BlockDescriptionLimits& limits = {}, BlockCopyPool* pool = nullptr);

inline constexpr std::string_view kWhyOutOfMemory = "the daemon has no memory for the block";

}  // namespace ot
