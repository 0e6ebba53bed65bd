// libFuzzer target over a TILE's SLICES as the daemon reads them into a
// block: the input's first byte picks whether present slices get their
// true hashes (so that the fuzzer reaches the writes and the cache, which a
// wrong hash stops), the rest is the field. Whatever it holds, nothing is
// written outside the copies (their spare bytes stay zero), the cache keeps
// within its capacity, the counters add up to what the input could carry,
// and every record the reader takes is written back to the same bytes. The
// result records are read over the same bytes and written back too.
// Then the same bytes pick a finished tile's items and the footprints,
// element sizes, address slot and buffer address of its layout, as a
// program's kernel header and TILE could: every result slice must be the
// bytes of one copy, inside its described size (the copies' spare bytes lie
// inside their allocations, where AddressSanitizer would not see a read).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "daemon/blocks/remote_chunk.h"
#include "daemon/tiles/tile_result.h"
#include "daemon/tiles/tile_slices.h"
#include "protocol/tile_messages.h"
#include "protocol/tile_records.h"
#include "runtime/base/content_hash.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

ot::KernelSourceStore& store() {
  static auto* instance = new ot::KernelSourceStore();
  return *instance;
}

void put(Bytes& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Sliced arrays 0 (256 bytes) and 2 (64), whole array 1, sliced buffer 0
// (32) and whole buffer 1: three records per tile.
std::shared_ptr<ot::ParRemoteChunk> makeChunk() {
  Bytes d;
  auto blob = [&](std::string_view s) {
    put(d, s.size(), 4);
    d.insert(d.end(), s.begin(), s.end());
  };
  blob("fuzz");
  blob("// tile slices fuzzer\n");
  put(d, 24, 4);  // record size, not sent
  put(d, 3, 4);
  const uint64_t sizes[] = {256, 16, 64};
  for (uint32_t a = 0; a < 3; ++a) {
    put(d, a * 8, 4);
    put(d, a, 8);
    put(d, sizes[a], 8);
    d.insert(d.end(), {0, static_cast<uint8_t>(a != 1), 0});
  }
  put(d, 2, 4);
  blob("b0");
  put(d, 32, 8);
  d.insert(d.end(), {0, 0, 1});
  blob("b1");
  put(d, 8, 8);
  d.insert(d.end(), {0, 0, 0});
  uint32_t position = 0;
  ot::LinkSources link;
  auto chunk = ot::readBlockDescription(d, position, {}, 0, store(), link);
  check(bool(chunk));
  return *chunk;
}

// Sets every present record's hash to the content hash of its bytes, as far
// as the records can be walked.
void fixHashes(Bytes& slices) {
  ot::ByteCursor cursor(slices);
  for (;;) {
    const uint64_t start = cursor.position();
    auto record = readSliceRecord(cursor);
    if (!record) return;
    if (record->present) {
      const uint64_t hash = ot::contentHash(record->bytes.data(), record->bytes.size());
      std::memcpy(slices.data() + start + 16, &hash, sizeof hash);
    }
  }
}

void rewrittenRecordsMatch(std::span<const uint8_t> input) {
  ot::ByteCursor cursor(input);
  for (;;) {
    const uint64_t start = cursor.position();
    auto record = readSliceRecord(cursor);
    if (!record) break;
    Bytes again;
    if (record->present) {
      ot::appendPresentSlice(again, record->offset, record->hash, record->bytes);
    } else {
      ot::appendHeldSlice(again, record->offset, record->length, record->hash);
    }
    // A present head keeps its own length, which its blob need not match,
    // and any non-zero presence byte reads as present.
    for (int i = 0; i < 8; ++i) again[8 + i] = static_cast<uint8_t>(record->length >> (8 * i));
    again[24] = input[start + 24];
    check(cursor.position() - start == again.size());
    check(std::memcmp(again.data(), input.data() + start, again.size()) == 0);
  }
  ot::ByteCursor results(input);
  for (;;) {
    const uint64_t start = results.position();
    auto record = readResultSliceRecord(results);
    if (!record) break;
    Bytes again;
    ot::appendResultSliceRecord(again, record->first, record->end, record->bytes, record->hash);
    check(results.position() - start == again.size());
    check(std::memcmp(again.data(), input.data() + start, again.size()) == 0);
  }
}

bool spareBytesZero(const ot::ParRemoteChunk::Copy& copy) {
  for (size_t i = copy.size; i < copy.bytes.size(); ++i) {
    if (copy.bytes.data()[i] != 0) return false;
  }
  return true;
}

// A byte of copy `c` at `i` that no other copy holds there with much chance,
// so a result slice's bytes name the copy and place they came from.
uint8_t patternByte(uint32_t c, size_t i) {
  uint64_t h = (uint64_t{c} << 32 | i) * 0x9e3779b97f4a7c15ull;
  return static_cast<uint8_t>(h >> 56);
}

template <class Copies>
void fill(const Copies& copies, uint32_t first) {
  for (uint32_t c = 0; c < copies.size(); ++c) {
    for (size_t i = 0; i < copies[c].size; ++i) {
      copies[c].bytes.data()[i] = patternByte(first + c, i);
    }
  }
}

template <class Copies>
bool untouched(const Copies& copies, uint32_t first) {
  for (uint32_t c = 0; c < copies.size(); ++c) {
    for (size_t i = 0; i < copies[c].size; ++i) {
      if (copies[c].bytes.data()[i] != patternByte(first + c, i)) return false;
    }
  }
  return true;
}

__extension__ typedef __int128 Int128;  // element counts times element sizes

// Whether the record's elements [first, end) of `elementSize` bytes lie
// inside one of the copies and its bytes are that copy's bytes there.

template <class Copies>
bool fromOneCopy(const Copies& copies, const ot::ResultSliceRecord& r, int64_t elementSize) {
  if (r.first < 0 || r.end <= r.first || elementSize < 1) return false;
  const Int128 offset = Int128{r.first} * elementSize;
  const Int128 end = Int128{r.end} * elementSize;
  if (end - offset != static_cast<Int128>(r.bytes.size())) return false;
  for (const auto& copy : copies) {
    if (end > static_cast<Int128>(copy.size)) continue;
    if (std::memcmp(copy.bytes.data() + static_cast<size_t>(offset), r.bytes.data(),
                    r.bytes.size()) == 0) {
      return true;
    }
  }
  return false;
}

struct Picks {
  int64_t lo, hi, stride, begin, end, byteSize;
  int8_t elementSize, slot, addressShift;
  uint8_t flags;
};

// The first 52 bytes of the input (zeros past its end).
Picks picksFrom(std::span<const uint8_t> input) {
  uint8_t raw[52] = {};
  if (!input.empty()) std::memcpy(raw, input.data(), std::min(input.size(), sizeof raw));
  int64_t n[6];
  std::memcpy(n, raw, sizeof n);
  return {n[0],
          n[1],
          n[2],
          n[3],
          n[4],
          n[5],
          static_cast<int8_t>(raw[48]),
          static_cast<int8_t>(raw[49]),
          static_cast<int8_t>(raw[50]),
          raw[51]};
}

// Arrays 0 and 2 and buffer 0 sliced and written with the picked footprint
// and element size (array 0 from the picked address slot, buffer 0 at its
// copy's address moved by the picked shift), array 1 and buffer 1 whole.
void resultsStayInsideTheCopies(ot::ParRemoteChunk& chunk, uint32_t fnv,
                                std::span<const uint8_t> input) {
  const Picks p = picksFrom(input);
  ot::ParLayout layout;
  layout.argsSize = chunk.argsBytes();
  layout.arrayCount = 3;
  for (uint32_t a = 0; a < 3; ++a) {
    layout.arrayPtrOffset[a] = a * 8;
    layout.arrayBytes[a] = static_cast<int64_t>(chunk.arrays()[a].size);
    layout.arrayElemSize[a] = 4;
  }
  layout.arrayPtrOffset[0] = p.slot;
  layout.globalCount = 2;
  for (uint32_t g = 0; g < 2; ++g) {
    layout.globalAddress[g] = reinterpret_cast<uint64_t>(chunk.buffers()[g].bytes.data());
    layout.globalBytes[g] = static_cast<int64_t>(chunk.buffers()[g].size);
    layout.globalElemSize[g] = 4;
  }
  layout.globalAddress[0] += static_cast<uint64_t>(int64_t{p.addressShift});
  const bool larger = p.flags & 1;  // the layout's sizes above the copies'
  for (uint32_t a : {0u, 2u}) {
    layout.arrayHasFootprint[a] = true;
    layout.arrayElemSize[a] = p.elementSize;
    layout.arrayStride[a] = p.stride;
    layout.arrayBegin[a] = p.begin;
    layout.arrayEnd[a] = p.end;
    if (larger) layout.arrayBytes[a] = p.byteSize;
  }
  layout.globalHasFootprint[0] = true;
  layout.globalElemSize[0] = p.elementSize;
  layout.globalStride[0] = p.stride;
  layout.globalBegin[0] = p.begin;
  layout.globalEnd[0] = p.end;
  if (larger) layout.globalBytes[0] = p.byteSize;
  if (p.flags & 2) {
    layout.reductionCount = 1;
    layout.reductionSize[0] = layout.reductionStride[0] = 4;
  }

  fill(chunk.arrays(), 0);
  fill(chunk.buffers(), 8);
  ot::SliceCache cache(256);
  ot::ParTile tile(1, p.lo, p.hi);
  const ot::ResultHooks hooks{(p.flags & 4) != 0, false};
  const Bytes payload = ot::tileResultPayload(chunk, fnv, layout, tile, cache, hooks);

  const ot::Done done = ot::readDone(payload);
  check(done.index == 1 && done.slices.has_value());
  check(done.parts.has_value() == (layout.reductionCount > 0));
  ot::ByteCursor cursor(*done.slices);
  for (int r = 0; r < 3; ++r) {
    auto record = ot::readResultSliceRecord(cursor);
    check(record.has_value());
    if (record->bytes.empty()) {
      check(record->hash == 0);
      continue;
    }
    const bool buffer = r == 2;
    Bytes truth(record->bytes.begin(), record->bytes.end());
    if (hooks.corrupt) truth.back() ^= 1;  // flipped on the wire only
    check(record->hash == ot::contentHash(truth.data(), truth.size()));
    const ot::ResultSliceRecord asRead{record->first, record->end, truth, record->hash};
    check(buffer ? fromOneCopy(chunk.buffers(), asRead, p.elementSize)
                 : fromOneCopy(chunk.arrays(), asRead, p.elementSize));
  }
  check(cursor.atEnd());
  check(untouched(chunk.arrays(), 0) && untouched(chunk.buffers(), 8));
  check(cache.heldBytes() <= cache.capacity());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes slices(data + 1, data + size);
  rewrittenRecordsMatch(slices);
  if (data[0] & 1) fixHashes(slices);

  auto chunk = makeChunk();
  const uint32_t fnv = ot::sliceSourceFnv(chunk->sourceText());
  ot::SliceCache cache(512);
  // Entries that held records can hit: array 0 bytes [0, 16) under hash 1,
  // buffer 0 bytes [8, 24) under hash 2.
  const Bytes held(16, 0xAB);
  cache.putCachedSlice(ot::sliceCacheKey(fnv, false, 0, 0, 16), 1, held);
  cache.putCachedSlice(ot::sliceCacheKey(fnv, true, 0, 8, 16), 2, held);

  ot::BlockCacheCounters counters;
  auto read = ot::readTileSlices(*chunk, fnv, std::span<const uint8_t>(slices), counters, cache);
  check(read || !read.why().empty());
  check(counters.receivedBytes >= 0 &&
        static_cast<uint64_t>(counters.receivedBytes) <= slices.size());
  check(counters.cacheSlices <= 3 && counters.cacheBytes <= 3 * 16);
  check(cache.heldBytes() <= cache.capacity());
  for (const auto& array : chunk->arrays()) check(spareBytesZero(array));
  for (const auto& buffer : chunk->buffers()) check(spareBytesZero(buffer));

  resultsStayInsideTheCopies(*chunk, fnv, slices);
  for (const auto& array : chunk->arrays()) check(spareBytesZero(array));
  for (const auto& buffer : chunk->buffers()) check(spareBytesZero(buffer));
  return 0;
}
