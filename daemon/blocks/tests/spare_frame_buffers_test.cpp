#include "daemon/blocks/spare_frame_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/frame/frame.h"

namespace ot {
namespace {

ByteBuffer bufferOf(size_t capacity, uint8_t fill) {
  ByteBuffer buffer(capacity, fill);
  buffer.shrink_to_fit();
  return buffer;
}

// A link's buffer goes to the next link with its memory but none of its
// bytes: the next frames grow into it from the start.
TEST(SpareFrameBuffersTest, AnEndedLinksBufferServesTheNextLinkEmptyWithItsMemory) {
  SpareFrameBuffers spares;
  ByteBuffer buffer = bufferOf(size_t{1} << 20, 0xab);
  const uint8_t* memory = buffer.data();
  spares.give(std::move(buffer));
  ASSERT_EQ(spares.keptCount(), 1u);
  ByteBuffer next = spares.take();
  EXPECT_EQ(next.data(), memory);
  EXPECT_TRUE(next.empty());
  EXPECT_GE(next.capacity(), size_t{1} << 20);
  EXPECT_EQ(spares.keptCount(), 0u);
  EXPECT_EQ(spares.take().capacity(), 0u);  // none left: a buffer without memory
}

// At most two are kept, those with the most memory, the largest handed out
// first, and only when it has more memory than asked; a buffer without
// memory or with more than a link keeps is not kept.
TEST(SpareFrameBuffersTest, KeepsTwoAtMostAndHandsOutTheLargestFirst) {
  SpareFrameBuffers spares;
  spares.give({});
  spares.give(bufferOf(kKeptFrameBufferBytes + 1, 1));
  EXPECT_EQ(spares.keptCount(), 0u);

  spares.give(bufferOf(64 << 10, 1));
  spares.give(bufferOf(1 << 20, 2));
  spares.give(bufferOf(256 << 10, 3));  // in place of the 64 KiB one
  spares.give(bufferOf(128 << 10, 4));  // no room: the smallest
  ASSERT_EQ(spares.keptCount(), 2u);
  EXPECT_EQ(spares.keptBytes(), (size_t{1} << 20) + (size_t{256} << 10));
  EXPECT_EQ(spares.take(size_t{1} << 20).capacity(), 0u);  // none has more
  ASSERT_EQ(spares.keptCount(), 2u);
  EXPECT_EQ(spares.take((size_t{1} << 20) - 1).capacity(), size_t{1} << 20);
  spares.give(bufferOf(1 << 20, 2));
  EXPECT_EQ(spares.take().capacity(), size_t{1} << 20);
  EXPECT_EQ(spares.take().capacity(), size_t{256} << 10);
  EXPECT_EQ(spares.take().capacity(), 0u);
}

TEST(SpareFrameBuffersTest, ABufferIdleTenSecondsIsFreed) {
  int64_t now = 0;
  SpareFrameBuffers spares([&now] { return now; });
  spares.give(bufferOf(4096, 1));
  now = 5'000'000;
  spares.give(bufferOf(8192, 2));
  now = SpareFrameBuffers::kIdleMicros - 1;
  spares.releaseIdle();
  EXPECT_EQ(spares.keptCount(), 2u);
  now = SpareFrameBuffers::kIdleMicros;
  spares.releaseIdle();
  ASSERT_EQ(spares.keptCount(), 1u);
  EXPECT_EQ(spares.take().capacity(), 8192u);  // the younger one stays
}

}  // namespace
}  // namespace ot
