// libFuzzer target over a TILE's SLICES as the daemon reads them into a
// block: the input's first byte picks whether present slices get their
// true hashes (so that the fuzzer reaches the writes and the cache, which a
// wrong hash stops), the rest is the field. Whatever it holds, nothing is
// written outside the copies (their spare bytes stay zero), the cache keeps
// within its capacity, the counters add up to what the input could carry,
// and every record the reader takes is written back to the same bytes. The
// result records are read over the same bytes and written back too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "daemon/remote_chunk.h"
#include "daemon/tile_slices.h"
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
  return 0;
}
