#include "daemon/blocks/remote_chunk.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "par/layout.h"
#include "runtime/base/content_hash.h"

namespace ot {

namespace {

// The described 64-bit id that a 32-bit query id stands for: the id taken
// as signed and widened, as the layout parser's ids reach the chunk.
uint64_t widenedId(uint32_t id) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(id)));
}

uint64_t addressOf(const ZeroedBytes& bytes) { return reinterpret_cast<uint64_t>(bytes.data()); }

// [offset, offset + width) lies inside `size` bytes (64-bit, no wrap).
bool inside(int64_t offset, int64_t width, uint64_t size) {
  return offset >= 0 && width >= 0 && static_cast<uint64_t>(width) <= size &&
         static_cast<uint64_t>(offset) <= size - static_cast<uint64_t>(width);
}

}  // namespace

ParRemoteChunk::ParRemoteChunk(std::string name, KernelSourceRef source,
                               std::vector<uint8_t> record, std::vector<ArrayCopy> arrays,
                               std::vector<BufferCopy> buffers)
    : name_(std::move(name)),
      source_(std::move(source)),
      record_(std::move(record)),
      arrays_(std::move(arrays)),
      buffers_(std::move(buffers)) {}

const ParRemoteChunk::ArrayCopy* ParRemoteChunk::findArray(uint32_t id) const {
  const uint64_t wanted = widenedId(id);
  for (const ArrayCopy& array : arrays_) {
    if (array.id == wanted) return &array;
  }
  return nullptr;
}

const ParRemoteChunk::BufferCopy* ParRemoteChunk::findBuffer(std::string_view name) const {
  int32_t index = findBufferIndex(name);
  return index < 0 ? nullptr : &buffers_[static_cast<size_t>(index)];
}

int32_t ParRemoteChunk::findBufferIndex(std::string_view name) const {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

uint64_t ParRemoteChunk::globalAddress(std::string_view name) const {
  const BufferCopy* buffer = findBuffer(name);
  return buffer ? addressOf(buffer->bytes) : 0;
}

int64_t ParRemoteChunk::globalBytes(std::string_view name) const {
  const BufferCopy* buffer = findBuffer(name);
  return buffer ? static_cast<int64_t>(buffer->size) : -1;
}

int64_t ParRemoteChunk::arrayBytes(uint32_t id) const {
  const ArrayCopy* array = findArray(id);
  return array ? static_cast<int64_t>(array->size) : -1;
}

bool ParRemoteChunk::arrayReadOnly(uint32_t id) const {
  const ArrayCopy* array = findArray(id);
  return array && array->readOnly;
}

bool ParRemoteChunk::globalReadOnly(std::string_view name) const {
  const BufferCopy* buffer = findBuffer(name);
  return buffer && buffer->readOnly;
}

bool ParRemoteChunk::globalWriteOnly(std::string_view name) const {
  const BufferCopy* buffer = findBuffer(name);
  return buffer && buffer->writeOnly;
}

bool ParRemoteChunk::arrayWriteOnly(uint32_t id) const {
  const ArrayCopy* array = findArray(id);
  return array && array->writeOnly;
}

int64_t ParRemoteChunk::describedArrayPtrOffset(uint32_t id) const {
  const ArrayCopy* array = findArray(id);
  return array ? int64_t{array->pointerOffset} : -1;
}

bool ParRemoteChunk::acceptsLayout(const ParLayout& layout) const {
  const uint64_t recordSize = record_.size();
  if (!inside(0, layout.argsSize, recordSize)) return false;
  for (uint32_t a = 0; a < layout.arrayCount; ++a) {
    const int64_t id = layout.arrayId[a];
    const ArrayCopy* array =
        id >= 0 && id <= UINT32_MAX ? findArray(static_cast<uint32_t>(id)) : nullptr;
    if (!array || layout.arrayElemSize[a] < 1 || layout.arrayBytes[a] < 0 ||
        static_cast<uint64_t>(layout.arrayBytes[a]) > array->size ||
        !inside(layout.arrayPtrOffset[a], 8, recordSize)) {
      return false;
    }
    uint64_t slot = 0;
    std::memcpy(&slot, record_.data() + layout.arrayPtrOffset[a], sizeof slot);
    if (slot != addressOf(array->bytes)) return false;
  }
  for (uint32_t r = 0; r < layout.reductionCount; ++r) {
    if (!inside(layout.reductionOffset[r], layout.reductionSize[r], recordSize)) return false;
  }
  for (uint32_t g = 0; g < layout.globalCount; ++g) {
    const BufferCopy* buffer = findBuffer(layout.globalName[g]);
    if (!buffer || layout.globalAddress[g] != addressOf(buffer->bytes) ||
        layout.globalBytes[g] < 0 || static_cast<uint64_t>(layout.globalBytes[g]) > buffer->size) {
      return false;
    }
  }
  return true;
}

std::string ParRemoteChunk::describe() const {
  char text[64];
  std::snprintf(text, sizeof text, "<ParRemoteChunk>(%zu, %zu)", arrays_.size(), buffers_.size());
  return text;
}

const ParRemoteChunk::Copy* chunkCopy(const ParRemoteChunk& chunk, bool buffer, int64_t index) {
  const size_t count = buffer ? chunk.buffers().size() : chunk.arrays().size();
  if (index < 0 || static_cast<uint64_t>(index) >= count) return nullptr;
  if (buffer) return &chunk.buffers()[static_cast<size_t>(index)];
  return &chunk.arrays()[static_cast<size_t>(index)];
}

namespace {

// Where `length` bytes at `offset` of array (buffer false) or buffer `index`
// go in its copy; null unless they lie within the described size.
uint8_t* chunkBytesAt(ParRemoteChunk& chunk, bool buffer, int64_t index, int64_t offset,
                      size_t length) {
  const ParRemoteChunk::Copy* copy = chunkCopy(chunk, buffer, index);
  if (copy == nullptr) return nullptr;
  if (length > INT64_MAX || !inside(offset, static_cast<int64_t>(length), copy->size)) {
    return nullptr;
  }
  return copy->bytes.data() + offset;
}

}  // namespace

bool writeChunkBytes(ParRemoteChunk& chunk, bool buffer, int64_t index, int64_t offset,
                     std::span<const uint8_t> bytes) {
  uint8_t* to = chunkBytesAt(chunk, buffer, index, offset, bytes.size());
  if (to == nullptr) return false;
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  return true;
}

std::optional<uint64_t> writeChunkBytesHashing(ParRemoteChunk& chunk, bool buffer, int64_t index,
                                               int64_t offset, std::span<const uint8_t> bytes) {
  uint8_t* to = chunkBytesAt(chunk, buffer, index, offset, bytes.size());
  if (to == nullptr) return std::nullopt;
  return copyHashing(to, bytes.data(), bytes.size());
}

namespace {

// The chunk's source: the bytes sent (the store's kept text when it has
// them), or the text of the hash among the link's own.
KernelSourceRef resolveSource(std::span<const uint8_t> sent, uint64_t sourceHash,
                              const KernelSourceStore& store, const LinkSources& link) {
  if (sent.empty() && sourceHash != 0) {
    if (KernelSourceRef known = link.find(sourceHash)) return known;
  }
  return store.textFor(sent);
}

// A copy of `size` bytes and its spare bytes, holding `contents` when given.
std::optional<ZeroedBytes> makeCopy(uint64_t size, const std::optional<ByteView>& contents,
                                    BlockCopyPool* pool) {
  std::optional<ZeroedBytes> copy =
      ZeroedBytes::make(static_cast<size_t>(size + kCopySpareBytes), pool);
  if (copy && contents && !contents->empty()) {
    std::memcpy(copy->data(), contents->data(), contents->size());
  }
  return copy;
}

}  // namespace

Decoded<std::shared_ptr<ParRemoteChunk>> readBlockDescription(
    std::span<const uint8_t> bytes, uint32_t& position, BlockDescriptionSwitches switches,
    uint64_t sourceHash, const KernelSourceStore& store, LinkSources& link,
    const BlockDescriptionLimits& limits, BlockCopyPool* pool) {
  using Result = Decoded<std::shared_ptr<ParRemoteChunk>>;
  uint32_t end = position;
  Decoded<BlockDescription> parsed = parseBlockDescription(bytes, end, switches, limits);
  if (!parsed) return Result::refused(parsed.why());
  const BlockDescription& d = *parsed;
  try {
    KernelSourceRef source = resolveSource(d.source, sourceHash, store, link);
    if (!source) return Result::refused(kWhyOutOfMemory);
    link.note(source);

    std::vector<uint8_t> record(d.recordSize, 0);
    if (d.record && !d.record->empty())
      std::memcpy(record.data(), d.record->data(), d.record->size());

    std::vector<ParRemoteChunk::ArrayCopy> arrays;
    arrays.reserve(d.arrayCount);
    for (uint32_t i = 0; i < d.arrayCount; ++i) {
      const DescribedArray& a = d.arrays[i];
      std::optional<ZeroedBytes> copy = makeCopy(a.size, a.contents, pool);
      if (!copy) return Result::refused(kWhyOutOfMemory);
      const uint64_t address = addressOf(*copy);
      std::memcpy(record.data() + a.pointerOffset, &address, sizeof address);
      arrays.push_back(
          {{a.size, a.readOnly, a.writeOnly, a.sliced, std::move(*copy)}, a.id, a.pointerOffset});
    }

    std::vector<ParRemoteChunk::BufferCopy> buffers;
    buffers.reserve(d.bufferCount);
    for (uint32_t i = 0; i < d.bufferCount; ++i) {
      const DescribedBuffer& b = d.buffers[i];
      std::optional<ZeroedBytes> copy = makeCopy(b.size, b.contents, pool);
      if (!copy) return Result::refused(kWhyOutOfMemory);
      buffers.push_back({{b.size, b.readOnly, b.writeOnly, b.sliced, std::move(*copy)},
                         std::string(b.name.begin(), b.name.end())});
    }

    auto chunk = std::make_shared<ParRemoteChunk>(std::string(d.name.begin(), d.name.end()),
                                                  std::move(source), std::move(record),
                                                  std::move(arrays), std::move(buffers));
    position = end;
    return chunk;
  } catch (const std::bad_alloc&) {
    return Result::refused(kWhyOutOfMemory);
  }
}

}  // namespace ot
