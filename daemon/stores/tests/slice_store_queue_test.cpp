#include "daemon/stores/slice_store_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/frame/frame.h"

namespace ot {
namespace {

SliceKey keyAt(int64_t offset, int64_t length) { return sliceCacheKey(7, false, 1, offset, length); }

std::vector<uint8_t> frameOf(size_t length, uint8_t seed) {
  std::vector<uint8_t> frame(length);
  for (size_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
  return frame;
}

// Stores handed over with their frame are in the cache once waitStored
// returns, byte for byte as the frame held them; each hand-over gives back
// the frame of the one before, with its memory, and the last frame comes
// back through takeFrame.
TEST(SliceStoreQueueTest, StoresAreInOnceWaitedForAndFramesComeBackInTurn) {
  SliceCache cache;
  std::vector<uint8_t> truths[3];
  const uint8_t* memories[3];
  {
    SliceStoreQueue queue(cache);
    ByteBuffer link;  // the link's frame buffer
    for (int round = 0; round < 3; ++round) {
      truths[round] = frameOf(300000 + static_cast<size_t>(round), static_cast<uint8_t>(round));
      link = ByteBuffer(truths[round].begin(), truths[round].end());
      memories[round] = link.data();
      const std::span<const uint8_t> bytes(link);
      std::vector<SliceStoreQueue::Store> stores{
          {keyAt(round, 1000), 10u + static_cast<uint64_t>(round), bytes.first(1000)},
          {keyAt(round, 299000), 20u + static_cast<uint64_t>(round), bytes.subspan(1000, 299000)}};
      ASSERT_TRUE(queue.storeLater(link, std::move(stores)));
      if (round == 0) {
        EXPECT_EQ(link.capacity(), 0u);  // nothing handed back the first time
      } else {
        EXPECT_EQ(link.data(), memories[round - 1]);
      }
      queue.waitStored();
      for (int seen = 0; seen <= round; ++seen) {
        const std::vector<uint8_t>& truth = truths[seen];
        SliceBytes head = cache.getCachedSlice(keyAt(seen, 1000), 10u + static_cast<uint64_t>(seen));
        SliceBytes rest = cache.getCachedSlice(keyAt(seen, 299000), 20u + static_cast<uint64_t>(seen));
        ASSERT_TRUE(head && rest) << "round " << round << ", stores of round " << seen;
        EXPECT_EQ(*head, std::vector<uint8_t>(truth.begin(), truth.begin() + 1000));
        EXPECT_EQ(*rest, std::vector<uint8_t>(truth.begin() + 1000, truth.begin() + 300000));
      }
    }
    ByteBuffer last = queue.takeFrame();
    EXPECT_EQ(last.data(), memories[2]);
    EXPECT_EQ(queue.takeFrame().capacity(), 0u);
  }
}

// A hand-over right after another, with no wait between: it gives the
// first frame back only once the first stores are in (they are long enough
// to be copying still), and neither hand-over's stores are lost. The frame
// given back is written over at once, as the link's next frame would be.
TEST(SliceStoreQueueTest, AHandOverWaitsForTheStoresBeforeIt) {
  SliceCache cache;
  constexpr size_t kFirst = size_t{24} << 20;
  const std::vector<uint8_t> first = frameOf(kFirst, 1);
  const std::vector<uint8_t> second = frameOf(300000, 2);
  const SliceKey firstKey = keyAt(0, static_cast<int64_t>(kFirst));
  const SliceKey secondKey = keyAt(1, 300000);
  SliceStoreQueue queue(cache);
  ByteBuffer link(first.begin(), first.end());
  const uint8_t* firstMemory = link.data();
  ASSERT_TRUE(queue.storeLater(link, {{firstKey, 1, std::span<const uint8_t>(link)}}));
  link.assign(second.begin(), second.end());
  ASSERT_TRUE(queue.storeLater(link, {{secondKey, 2, std::span<const uint8_t>(link)}}));
  ASSERT_EQ(link.data(), firstMemory);
  SliceBytes stored = cache.getCachedSlice(firstKey, 1);
  std::fill(link.begin(), link.end(), uint8_t{0});
  ASSERT_TRUE(stored) << "the first stores are in before their frame comes back";
  EXPECT_TRUE(*stored == first);
  queue.waitStored();
  stored = cache.getCachedSlice(secondKey, 2);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == second);
}

// A frame larger than a link keeps comes back without its memory once its
// stores are in, so one large tile does not hold it for the link's life.
TEST(SliceStoreQueueTest, AFrameLargerThanALinkKeepsComesBackWithoutItsMemory) {
  SliceCache cache;
  const size_t length = kKeptFrameBufferBytes + 1;
  const std::vector<uint8_t> truth = frameOf(length, 3);
  SliceStoreQueue queue(cache);
  ByteBuffer link(truth.begin(), truth.end());
  const std::span<const uint8_t> bytes(link);
  ASSERT_TRUE(queue.storeLater(link, {{keyAt(0, 1000), 4, bytes.first(1000)}}));
  queue.waitStored();
  EXPECT_EQ(queue.takeFrame().capacity(), 0u);
  SliceBytes stored = cache.getCachedSlice(keyAt(0, 1000), 4);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<uint8_t>(truth.begin(), truth.begin() + 1000));
}

// A queue that goes away right after a hand-over makes its stores first.
TEST(SliceStoreQueueTest, AQueueEndsOnlyOnceItsStoresAreIn) {
  SliceCache cache;
  const std::vector<uint8_t> truth = frameOf(size_t{4} << 20, 5);
  {
    SliceStoreQueue queue(cache);
    ByteBuffer link(truth.begin(), truth.end());
    const std::span<const uint8_t> bytes(link);
    ASSERT_TRUE(queue.storeLater(link, {{keyAt(0, static_cast<int64_t>(truth.size())), 9, bytes}}));
  }
  SliceBytes stored = cache.getCachedSlice(keyAt(0, static_cast<int64_t>(truth.size())), 9);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, truth);
}

// What a store the link is about to make learns of the stores handed over:
// the same bytes are on their way (or in) whenever it is told so; other
// bytes of the key are in by the time it is told to store its own, which
// then replace them; a key the queue does not store is never held up.
TEST(SliceStoreQueueTest, AStoreTheLinkMakesLearnsWhatIsOnItsWay) {
  SliceCache cache;
  const std::vector<uint8_t> truth = frameOf(size_t{64} << 20, 3);  // long enough to take a while
  const SliceKey key = keyAt(0, static_cast<int64_t>(truth.size()));
  for (const bool sameBytes : {true, false}) {
    SliceStoreQueue queue(cache);
    ByteBuffer link(truth.begin(), truth.end());
    const std::span<const uint8_t> bytes(link);
    const uint64_t handedHash = sameBytes ? 30 : 31;
    ASSERT_TRUE(queue.storeLater(link, {{key, handedHash, bytes}}));
    EXPECT_FALSE(queue.storesToo(keyAt(1, 8), handedHash));
    if (sameBytes) {
      if (!queue.storesToo(key, handedHash)) {
        EXPECT_TRUE(cache.getCachedSlice(key, handedHash)) << "told to store what is in already";
      }
    } else {
      EXPECT_FALSE(queue.storesToo(key, 32));
      EXPECT_TRUE(cache.getCachedSlice(key, handedHash)) << "the bytes handed over are in first";
    }
    queue.waitStored();
    EXPECT_TRUE(cache.getCachedSlice(key, handedHash));
  }
}

}  // namespace
}  // namespace ot
