// The slice cache: key texts; the eviction cases as one table (hits refresh,
// a wrong hash does not, an over-long store changes nothing, a replace takes
// the newest stamp, the entry just stored stays); buffers that readers hold
// while the cache replaces or evicts them; long stores, fresh and in place;
// a randomized comparison of every answer with the scanning reference; many
// threads at once; and the sizes the daemon starts with.
#include "daemon/stores/slice_cache.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "daemon/stores/megabytes.h"
#include "daemon/testing/scan_slice_cache.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

SliceKey keyOf(int which) { return sliceCacheKey(7, false, static_cast<uint32_t>(which), 0, 0); }

// Bytes whose every value follows from the hash, so a reader can tell them
// from any other store's.
ByteBuffer bytesFor(uint64_t hash, int64_t length) {
  return ByteBuffer(static_cast<size_t>(length), static_cast<uint8_t>(hash * 37 + 11));
}

TEST(SliceKey, TextIsFiveDecimalsJoinedByColons) {
  EXPECT_EQ(sliceCacheKey(7, false, 2, 4096, 1024).text(), "7:0:2:4096:1024");
  EXPECT_EQ(sliceCacheKey(7, true, 2, 4096, 1024).text(), "7:1:2:4096:1024");
  // The source hash and the index print unsigned, offset and length signed.
  EXPECT_EQ(sliceCacheKey(0xffffffffu, false, 0xffffffffu, -1, INT64_MIN).text(),
            "4294967295:0:4294967295:-1:-9223372036854775808");
}

struct Step {
  char op;  // 'p' store, 'g' lookup, 'h' cachedSliceHash
  int key;
  uint64_t hash;
  int64_t length = 0;    // 'p'
  bool expected = true;  // 'g': a hit
  uint64_t stored = 0;   // 'h': the hash it gives
};

struct CacheCase {
  const char* name;
  int64_t capacity;
  std::vector<Step> steps;
  std::map<int, uint64_t> kept;  // key -> hash, after the steps
  int64_t heldBytes;
};

class CacheCases : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheCases, KeepWhatTheyShould) {
  const CacheCase& c = GetParam();
  SliceCache cache(c.capacity);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.op == 'p') {
      cache.putCachedSlice(keyOf(s.key), s.hash, bytesFor(s.hash, s.length));
    } else if (s.op == 'g') {
      SliceBytes got = cache.getCachedSlice(keyOf(s.key), s.hash);
      EXPECT_EQ(got != nullptr, s.expected) << "step " << i;
      if (got) {
        EXPECT_EQ((*got)[0], bytesFor(s.hash, 1)[0]) << "step " << i;
      }
    } else {
      EXPECT_EQ(cache.cachedSliceHash(keyOf(s.key)), s.stored) << "step " << i;
    }
  }
  for (int key = 0; key < 8; ++key) {
    auto kept = c.kept.find(key);
    EXPECT_EQ(cache.cachedSliceHash(keyOf(key)), kept == c.kept.end() ? 0 : kept->second)
        << "key " << key;
  }
  EXPECT_EQ(cache.heldBytes(), c.heldBytes);
}

// Keys 0, 1, 2, 3 are A, B, C, D; each store of 100 bytes in a cache of 300.
const CacheCase kCacheCases[] = {
    {"after three stores and a hit on the first the next eviction removes the second",
     300,
     {{'p', 0, 10, 100}, {'p', 1, 11, 100}, {'p', 2, 12, 100}, {'g', 0, 10}, {'p', 3, 13, 100}},
     {{0, 10}, {2, 12}, {3, 13}},
     300},
    {"a lookup with another hash neither refreshes nor removes",
     300,
     {{'p', 0, 10, 100},
      {'p', 1, 11, 100},
      {'p', 2, 12, 100},
      {'g', 0, 99, 0, false},
      {'h', 0, 0, 0, true, 10},
      {'p', 3, 13, 100}},
     {{1, 11}, {2, 12}, {3, 13}},
     300},
    {"reading the stored hash is not a use",
     300,
     {{'p', 0, 10, 100},
      {'p', 1, 11, 100},
      {'p', 2, 12, 100},
      {'h', 0, 0, 0, true, 10},
      {'h', 5, 0, 0, true, 0},
      {'p', 3, 13, 100}},
     {{1, 11}, {2, 12}, {3, 13}},
     300},
    {"a store longer than the capacity changes nothing",
     300,
     {{'p', 0, 10, 100},
      {'p', 0, 11, 301},
      {'g', 0, 11, 0, false},
      {'p', 1, 12, 301},
      {'g', 1, 12, 0, false},
      {'g', 0, 10}},
     {{0, 10}},
     100},
    {"a replace takes bytes, hash and the newest stamp and corrects the held bytes",
     300,
     {{'p', 0, 10, 100},
      {'p', 1, 11, 100},
      {'p', 2, 12, 100},
      {'p', 0, 20, 50},
      {'g', 0, 10, 0, false},
      {'p', 3, 13, 100}},
     {{0, 20}, {2, 12}, {3, 13}},
     250},
    {"the entry just stored is never evicted and evictions go on until it fits",
     300,
     {{'p', 0, 10, 100}, {'p', 1, 11, 100}, {'p', 2, 12, 300}},
     {{2, 12}},
     300},
    {"a store of exactly the capacity fits alone",
     300,
     {{'p', 0, 10, 300}, {'g', 0, 10}},
     {{0, 10}},
     300},
    {"a miss under a key never stored", 300, {{'g', 4, 1, 0, false}}, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, CacheCases, ::testing::ValuesIn(kCacheCases), testing::RowName());

TEST(SliceCache, StartsWithAGibibyteAndTakesTheCapacityItIsGiven) {
  SliceCache cache;
  EXPECT_EQ(cache.capacity(), int64_t{1} << 30);
  cache.setCapacity(200);
  EXPECT_EQ(cache.capacity(), 200);
  cache.putCachedSlice(keyOf(0), 1, bytesFor(1, 201));
  EXPECT_EQ(cache.heldBytes(), 0);
  EXPECT_EQ(sliceCache().capacity(), int64_t{1} << 30);  // the process's own
  EXPECT_EQ(&sliceCache(), &sliceCache());
}

TEST(SliceCache, AHeldBufferKeepsItsBytesThroughReplaceAndEviction) {
  SliceCache cache(100);
  cache.putCachedSlice(keyOf(0), 1, bytesFor(1, 60));
  SliceBytes first = cache.getCachedSlice(keyOf(0), 1);
  ASSERT_TRUE(first);
  const uint8_t* firstData = first->data();

  cache.putCachedSlice(keyOf(0), 2, bytesFor(2, 60));  // replaced
  SliceBytes second = cache.getCachedSlice(keyOf(0), 2);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(first->data(), firstData);
  EXPECT_EQ(*first, bytesFor(1, 60));
  EXPECT_EQ(*second, bytesFor(2, 60));

  cache.putCachedSlice(keyOf(1), 3, bytesFor(3, 60));  // evicts key 0
  EXPECT_FALSE(cache.getCachedSlice(keyOf(0), 2));
  EXPECT_EQ(*second, bytesFor(2, 60));
}

// A store writes memory the cache already has where no reader holds it: the
// replaced entry's buffer, or an evicted one's; a buffer a reader holds is
// never written, and the same bytes again are not copied at all.
TEST(SliceCache, StoresInPlaceOnlyWhereNoReaderHoldsTheBytes) {
  SliceCache cache(100);
  cache.putCachedSlice(keyOf(0), 1, bytesFor(1, 60));
  const uint8_t* kept = cache.getCachedSlice(keyOf(0), 1)->data();  // no reader after this line

  cache.putCachedSlice(keyOf(0), 2, bytesFor(2, 60));  // replaced, unshared
  SliceBytes second = cache.getCachedSlice(keyOf(0), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data(), kept);
  EXPECT_EQ(*second, bytesFor(2, 60));

  cache.putCachedSlice(keyOf(0), 3, bytesFor(3, 60));  // replaced while `second` reads it
  SliceBytes third = cache.getCachedSlice(keyOf(0), 3);
  ASSERT_TRUE(third);
  EXPECT_NE(third->data(), second->data());
  EXPECT_EQ(*second, bytesFor(2, 60));
  EXPECT_EQ(*third, bytesFor(3, 60));
  second.reset();

  const uint8_t* thirdData = third->data();
  third.reset();
  cache.putCachedSlice(keyOf(0), 3, bytesFor(3, 60));  // the same bytes: a use, no copy
  EXPECT_EQ(cache.getCachedSlice(keyOf(0), 3)->data(), thirdData);
  EXPECT_EQ(cache.heldBytes(), 60);

  cache.putCachedSlice(keyOf(1), 4, bytesFor(4, 50));  // evicts key 0 and takes its buffer
  EXPECT_FALSE(cache.getCachedSlice(keyOf(0), 3));
  SliceBytes fourth = cache.getCachedSlice(keyOf(1), 4);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->data(), thirdData);
  EXPECT_EQ(*fourth, bytesFor(4, 50));
  EXPECT_EQ(cache.heldBytes(), 50);

  // A buffer more than twice the length is not taken: it would hold
  // memory the entry does not count.
  cache.putCachedSlice(keyOf(2), 5, bytesFor(5, 90));  // evicts key 1 (held by `fourth`)
  const uint8_t* fifth = cache.getCachedSlice(keyOf(2), 5)->data();
  EXPECT_NE(fifth, fourth->data());
  EXPECT_EQ(*fourth, bytesFor(4, 50));
  cache.putCachedSlice(keyOf(3), 6, bytesFor(6, 20));  // evicts key 2, too long to take
  EXPECT_NE(cache.getCachedSlice(keyOf(3), 6)->data(), fifth);
  EXPECT_EQ(*cache.getCachedSlice(keyOf(3), 6), bytesFor(6, 20));
}

// From 2 MiB on a buffer's memory is a region of whole pages
// (large_buffer.h): entries and rooms are charged that, a shorter one its
// length, a room too long to be charged at all is none, and an evicted
// buffer is taken for a store only when its memory is at most twice what
// the store is charged.
TEST(SliceCache, LargeBuffersAndRoomsAreChargedTheirWholePages) {
  constexpr int64_t kLarge = int64_t{2} << 20;
  const auto page = static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  SliceCache cache(8 * kLarge);
  cache.putCachedSlice(keyOf(0), 1, bytesFor(1, kLarge + 1));
  EXPECT_EQ(cache.heldBytes(), kLarge + page);
  cache.putCachedSlice(keyOf(1), 2, bytesFor(2, kLarge - 1));  // on the heap
  EXPECT_EQ(cache.heldBytes(), 2 * kLarge - 1 + page);
  {
    std::optional<SliceCache::Room> room = cache.reserveRoom(3 * kLarge);
    ASSERT_TRUE(room);
    EXPECT_EQ(cache.heldBytes(), 5 * kLarge - 1 + page);
  }
  EXPECT_EQ(cache.heldBytes(), 2 * kLarge - 1 + page);
  for (const int64_t length : {int64_t{-1}, INT64_MAX, INT64_MAX - page, INT64_MAX - 5}) {
    EXPECT_FALSE(cache.reserveRoom(length)) << length;
    EXPECT_EQ(cache.heldBytes(), 2 * kLarge - 1 + page) << length;
  }

  // 3 MiB take 3 MiB: a home for 1.5 MiB, not for a byte less.
  for (const int64_t shorter : {int64_t{0}, int64_t{1}}) {
    SCOPED_TRACE(shorter);
    const int64_t longer = 3 * (kLarge / 2);
    SliceCache one(longer);
    one.putCachedSlice(keyOf(0), 1, bytesFor(1, longer));
    const uint8_t* region = one.getCachedSlice(keyOf(0), 1)->data();
    one.putCachedSlice(keyOf(1), 2, bytesFor(2, longer / 2 - shorter));  // evicts key 0
    ASSERT_FALSE(one.getCachedSlice(keyOf(0), 1));
    EXPECT_EQ(one.getCachedSlice(keyOf(1), 2)->data() == region, shorter == 0);
    EXPECT_EQ(*one.getCachedSlice(keyOf(1), 2), bytesFor(2, longer / 2 - shorter));
  }
}

// A buffer handed over is the entry's own memory, counted by its length,
// and takes part in replace and eviction as a copied store does; the same
// hash and length again are only a use, which keeps the first buffer.
TEST(SliceCache, AHandedOverBufferIsTheEntrysOwnMemory) {
  SliceCache cache(100);
  ByteBuffer given = bytesFor(1, 60);
  const uint8_t* memory = given.data();
  cache.putCachedBuffer(keyOf(0), 1, std::move(given));
  SliceBytes first = cache.getCachedSlice(keyOf(0), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), memory);
  EXPECT_EQ(*first, bytesFor(1, 60));
  EXPECT_EQ(cache.heldBytes(), 60);

  cache.putCachedBuffer(keyOf(0), 1, bytesFor(1, 60));  // a use
  EXPECT_EQ(cache.getCachedSlice(keyOf(0), 1)->data(), memory);

  cache.putCachedBuffer(keyOf(0), 2, bytesFor(2, 60));  // replaced while `first` reads it
  EXPECT_EQ(*cache.getCachedSlice(keyOf(0), 2), bytesFor(2, 60));
  EXPECT_EQ(*first, bytesFor(1, 60));
  cache.putCachedBuffer(keyOf(1), 3, bytesFor(3, 50));  // evicts key 0
  EXPECT_FALSE(cache.getCachedSlice(keyOf(0), 2));
  EXPECT_EQ(*cache.getCachedSlice(keyOf(1), 3), bytesFor(3, 50));
  EXPECT_EQ(cache.heldBytes(), 50);
  cache.putCachedBuffer(keyOf(2), 4, bytesFor(4, 101));  // longer than the capacity
  EXPECT_FALSE(cache.getCachedSlice(keyOf(2), 4));
  EXPECT_EQ(cache.heldBytes(), 50);
}

// A store of the same bytes (key, hash and length) while another thread's
// store of them is still copying is only a use: it neither copies again nor
// replaces what is on its way in. The second store's bytes are handed over,
// so its buffer would become the entry if it replaced the first.
// Room taken for copies made elsewhere counts as held from the start: two
// copies that each fit the free room do not both get it; a store that
// would not fit beside the rooms changes nothing, even by evicting; a room
// handed to its store becomes the entry's, and a dropped one is free again.
TEST(SliceCache, RoomForCopiesInFlightIsHeldUntilStoredOrDropped) {
  SliceCache cache(100);
  cache.putCachedSlice(keyOf(0), 5, bytesFor(5, 30));
  std::optional<SliceCache::Room> first = cache.reserveRoom(60);
  ASSERT_TRUE(first) << "70 of 100 free";
  EXPECT_FALSE(cache.reserveRoom(60)) << "10 left beside the first room";
  EXPECT_EQ(cache.heldBytes(), 90);

  cache.putCachedSlice(keyOf(1), 6, bytesFor(6, 50));
  EXPECT_FALSE(cache.getCachedSlice(keyOf(1), 6)) << "50 do not fit beside a room of 60";
  EXPECT_TRUE(cache.getCachedSlice(keyOf(0), 5)) << "and nothing was evicted for them";

  cache.putCachedBuffer(keyOf(2), 7, bytesFor(7, 60), std::move(*first));
  EXPECT_TRUE(cache.getCachedSlice(keyOf(2), 7));
  EXPECT_EQ(cache.heldBytes(), 90) << "the room became the entry";

  std::optional<SliceCache::Room> second = cache.reserveRoom(10);
  ASSERT_TRUE(second);
  EXPECT_EQ(cache.heldBytes(), 100);
  second.reset();
  EXPECT_EQ(cache.heldBytes(), 90) << "a dropped room is free again";
  cache.putCachedSlice(keyOf(3), 8, bytesFor(8, 40));
  EXPECT_TRUE(cache.getCachedSlice(keyOf(3), 8)) << "stored, the oldest evicted";
  EXPECT_LE(cache.heldBytes(), 100);
}

TEST(SliceCache, TheSameBytesWhileTheyAreCopyingAreOnlyAUse) {
  constexpr int64_t kLength = int64_t{64} << 20;  // long enough to be copying still
  SliceCache cache(2 * kLength);
  const ByteBuffer bytes = bytesFor(3, kLength);
  const SliceKey key = sliceCacheKey(7, false, 1, 0, kLength);
  ByteBuffer again = bytes;
  const uint8_t* handed = again.data();
  std::thread first([&] { cache.putCachedSlice(key, 3, bytes); });
  while (cache.heldBytes() < kLength) std::this_thread::yield();  // reserved: copying or in
  cache.putCachedBuffer(key, 3, std::move(again));
  EXPECT_EQ(cache.heldBytes(), kLength) << "the bytes are held once, on their way in or in";
  SliceBytes meanwhile = cache.getCachedSlice(key, 3);
  EXPECT_TRUE(!meanwhile || meanwhile->data() != handed);
  meanwhile.reset();
  first.join();
  SliceBytes kept = cache.getCachedSlice(key, 3);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->data(), handed);
  EXPECT_EQ(cache.heldBytes(), kLength);
  EXPECT_TRUE(*kept == bytes);
}

// Of two stores of one key under different hashes, the one that began last
// stands, even when the one before it is still copying as it ends (the
// result of a tile after the bytes that tile came with).
TEST(SliceCache, OfTwoStoresOfAKeyTheLaterStandsWhicheverEndsFirst) {
  constexpr int64_t kLength = int64_t{64} << 20;  // long enough to be copying still
  SliceCache cache(2 * kLength);
  const ByteBuffer older = bytesFor(3, kLength);
  ByteBuffer newer = bytesFor(4, kLength);
  const SliceKey key = sliceCacheKey(7, false, 1, 0, kLength);
  std::thread first([&] { cache.putCachedSlice(key, 3, older); });
  while (cache.heldBytes() < kLength) std::this_thread::yield();  // reserved: copying or in
  cache.putCachedBuffer(key, 4, std::move(newer));
  first.join();
  EXPECT_FALSE(cache.getCachedSlice(key, 3));
  SliceBytes kept = cache.getCachedSlice(key, 4);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == bytesFor(4, kLength));
  EXPECT_EQ(cache.heldBytes(), kLength);
}

// Long stores, which take fresh memory's pages at once before the copy:
// every byte lands where it belongs (the bytes change from page to page),
// into fresh memory and into a replaced buffer alike, and a replace still
// writes the buffer it replaces.
TEST(SliceCache, ALongStoreKeepsEveryByteInFreshMemoryAndInPlace) {
  const size_t length = (size_t{1} << 20) + 100;  // ends inside a page
  auto pageBytes = [&](uint8_t seed) {
    ByteBuffer bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i + (i >> 12) * 7);
    return bytes;
  };
  SliceCache cache(int64_t{4} << 20);
  cache.putCachedSlice(keyOf(0), 1, pageBytes(1));  // fresh
  SliceBytes first = cache.getCachedSlice(keyOf(0), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, pageBytes(1));
  const uint8_t* firstData = first->data();
  first.reset();

  cache.putCachedSlice(keyOf(0), 2, pageBytes(2));  // replaced, unshared: in place
  SliceBytes second = cache.getCachedSlice(keyOf(0), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data(), firstData);
  EXPECT_EQ(*second, pageBytes(2));

  cache.putCachedSlice(keyOf(0), 3, pageBytes(3));  // replaced while `second` reads it: fresh
  SliceBytes third = cache.getCachedSlice(keyOf(0), 3);
  ASSERT_TRUE(third);
  EXPECT_NE(third->data(), second->data());
  EXPECT_EQ(*third, pageBytes(3));
  EXPECT_EQ(*second, pageBytes(2));
  EXPECT_EQ(cache.heldBytes(), static_cast<int64_t>(length));
}

// Runs the same random operations against the cache and the scanning
// reference and compares every answer and, after every step, what each
// holds under every key.
void compareWithScan(uint32_t seed, int64_t capacity, int keys, int steps) {
  std::mt19937 random(seed);
  SliceCache cache(capacity);
  testing::ScanSliceCache scan(capacity);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  for (int step = 0; step < steps; ++step) {
    const SliceKey key = sliceCacheKey(3, pick(2) == 1, static_cast<uint32_t>(pick(keys)), 0, 0);
    const uint64_t hash = 1 + static_cast<uint64_t>(pick(3));
    const int what = pick(20);
    if (what < 10) {
      // Mostly lengths that fit, some that fill it alone, a few too long.
      const int64_t length = pick(10) == 0 ? capacity - 5 + pick(10) : pick(capacity / 3);
      const ByteBuffer bytes = bytesFor(hash, length);
      cache.putCachedSlice(key, hash, bytes);
      scan.putCachedSlice(key, hash, bytes);
    } else if (what < 17) {
      SliceBytes got = cache.getCachedSlice(key, hash);
      SliceBytes expected = scan.getCachedSlice(key, hash);
      ASSERT_EQ(got != nullptr, expected != nullptr) << "seed " << seed << " step " << step;
      if (got) {
        ASSERT_EQ(*got, *expected) << "seed " << seed << " step " << step;
      }
    } else {
      ASSERT_EQ(cache.cachedSliceHash(key), scan.cachedSliceHash(key));
    }
    ASSERT_EQ(cache.heldBytes(), scan.heldBytes()) << "seed " << seed << " step " << step;
    ASSERT_LE(cache.heldBytes(), capacity);
    for (int buffer = 0; buffer < 2; ++buffer) {
      for (int k = 0; k < keys; ++k) {
        const SliceKey each = sliceCacheKey(3, buffer == 1, static_cast<uint32_t>(k), 0, 0);
        ASSERT_EQ(cache.cachedSliceHash(each), scan.cachedSliceHash(each))
            << "seed " << seed << " step " << step << " key " << each.text();
      }
    }
  }
}

TEST(SliceCache, EvictsExactlyWhatTheScanEvicts) {
  for (uint32_t seed = 1; seed <= 6; ++seed) compareWithScan(seed, 1000, 8, 4000);
  compareWithScan(7, 64, 3, 4000);     // two or three entries at a time
  compareWithScan(8, 5000, 40, 4000);  // many entries
}

TEST(SliceCache, ThreadsStoreAndReadAtOnceAndEveryReadIsWhole) {
  SliceCache cache(4096);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      // A hit is held across later stores (which may write evicted or
      // replaced buffers in place) and checked again when let go of.
      SliceBytes held;
      uint64_t heldHash = 0;
      size_t heldSize = 0;
      auto whole = [&](const SliceBytes& bytes, uint64_t hash) {
        for (uint8_t b : *bytes) wrong = wrong || b != bytesFor(hash, 1)[0];
      };
      for (int i = 0; i < 3000; ++i) {
        const SliceKey key = keyOf(static_cast<int>(random() % 6));
        const uint64_t hash = 1 + random() % 4;
        if (random() % 2) {
          cache.putCachedSlice(key, hash, bytesFor(hash, 256 + random() % 1024));
        } else if (SliceBytes got = cache.getCachedSlice(key, hash)) {
          // Bytes that another thread's store replaced stay as they were.
          whole(got, hash);
          if (held) whole(held, heldHash);
          wrong = wrong || (held && held->size() != heldSize);
          heldSize = got->size();
          held = std::move(got);
          heldHash = hash;
        }
        cache.cachedSliceHash(key);
      }
      if (held) whole(held, heldHash);
      wrong = wrong || (held && held->size() != heldSize);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
  EXPECT_LE(cache.heldBytes(), 4096);
}

// --- The sizes the daemon starts with.

struct DigitsCase {
  const char* name;
  const char* text;
  int64_t megabytes;
};

class MegabyteDigits : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(MegabyteDigits, AreTheDigitsInOrderAndStopAtTheTop) {
  EXPECT_EQ(megabytesFromDigits(GetParam().text), GetParam().megabytes);
}

const DigitsCase kDigitCases[] = {
    {"plain", "512", 512},
    {"a unit letter is skipped", "2g", 2},
    {"digits around a letter join", "2x5", 25},
    {"no digits", "abc", 0},
    {"empty", "", 0},
    {"zero", "0", 0},
    {"a sign is skipped", "-7", 7},
    {"the largest that fits", "9223372036854775807", INT64_MAX},
    {"more digits than 64 bits hold", "99999999999999999999999", INT64_MAX},
};

INSTANTIATE_TEST_SUITE_P(Table, MegabyteDigits, ::testing::ValuesIn(kDigitCases),
                         testing::RowName());

TEST(CacheSize, MegabytesBecomeBytesAndStopAtTheTop) {
  EXPECT_EQ(bytesFromMegabytes(2), int64_t{2} << 20);
  EXPECT_EQ(bytesFromMegabytes(int64_t{1} << 43), INT64_MAX);  // 2^63 bytes
  EXPECT_EQ(bytesFromMegabytes(megabytesFromDigits("99999999999999999999")), INT64_MAX);
}

TEST(CacheSize, TheOptionOrHalfTheFirstDevice) {
  EXPECT_EQ(sliceCacheMegabytes(2, uint64_t{8} << 30), 2);
  EXPECT_EQ(sliceCacheMegabytes(0, uint64_t{8} << 30), 4096);
  EXPECT_EQ(sliceCacheMegabytes(0, 0), 1024);
  EXPECT_EQ(sliceCacheMegabytes(0, (uint64_t{3} << 20) - 1), 1);  // whole MB, rounded down
  EXPECT_EQ(sliceCacheMegabytes(0, UINT64_MAX), (int64_t{1} << 43) - 1);
}

}  // namespace
}  // namespace ot
