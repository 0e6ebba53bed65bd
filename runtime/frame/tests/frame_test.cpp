// Frames over real TLS on loopback: round trips, the header's time-out, the
// length cap and lying or stalling peers. Global allocation is watched to
// show that a frame's announced length alone allocates nothing large.
#include "runtime/frame/frame.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/clock.h"
#include "runtime/base/content_hash.h"
#include "runtime/frame/frame_fields.h"
#include "runtime/testing/allocation_watch.h"
#include "runtime/testing/stream_pair_fixture.h"
#include "runtime/testing/tls_record_tap.h"

namespace ot::frame_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class FrameTest : public testing::StreamPairTest {
 protected:
  TlsStream& reader() { return server(); }
  TlsStream& writer() { return client(); }

  // FIRST and SECOND, 40 bytes each, written through the tap and held in it:
  // their bytes on the wire and the length of each record (one a frame).
  struct HeldRecords {
    Bytes bytes;
    std::vector<size_t> lengths;
  };
  HeldRecords holdTwoFrames(testing::TlsRecordTap& tap) {
    EXPECT_TRUE(sendFrame(writer(), "FIRST", Bytes(40, 1)));
    EXPECT_TRUE(sendFrame(writer(), "SECOND", Bytes(40, 2)));
    HeldRecords held{tap.take(), {}};
    held.lengths = testing::tlsRecordLengths(held.bytes);
    return held;
  }
  // The same, with the first record let through and its frame read: the
  // second record stays in the tap. No lengths when that went wrong.
  HeldRecords readFirstOfTwoFrames(testing::TlsRecordTap& tap) {
    HeldRecords held = holdTwoFrames(tap);
    EXPECT_EQ(held.lengths.size(), 2u) << "each small frame is one record";
    FrameWord kind{};
    const bool firstRead = held.lengths.size() == 2 &&
                           tap.forward(std::span(held.bytes).first(held.lengths[0])) &&
                           receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth).has_value();
    EXPECT_TRUE(firstRead);
    if (!firstRead) held.lengths.clear();
    return held;
  }

  // Raw bytes as the writer's TLS stream carries them, outside sendFrame.
  void sendRaw(const Bytes& bytes) {
    ASSERT_TRUE(streamWriteAll(writer(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  static Bytes header(std::string_view kind, uint32_t length) {
    Bytes h;
    appendFieldName(h, kind);
    appendU32(h, length);
    return h;
  }
};

FrameWord word(std::string_view text) {
  FrameWord w{};
  std::copy_n(text.begin(), std::min(text.size(), w.size()), w.begin());
  return w;
}

// Bytes that differ from their neighbours, so a piece out of place shows.
Bytes counting(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

TEST_F(FrameTest, SixtyFourMegabytesRoundTrip) {
  Bytes sent(64u << 20);
  std::mt19937_64 random(7);
  for (size_t i = 0; i < sent.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(sent.data() + i, &v, 8);
  }
  auto sending = std::async(std::launch::async, [&] { return sendFrame(writer(), "DATA", sent); });
  FrameWord kind{};
  auto got = receiveFrame(reader(), kind, 5000, kFrameCapAfterAuth);
  ASSERT_TRUE(sending.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(kind, word("DATA"));
  ASSERT_EQ(got->size(), sent.size());
  EXPECT_EQ(contentHash(got->data(), static_cast<uint32_t>(got->size())),
            contentHash(sent.data(), static_cast<uint32_t>(sent.size())));
}

struct FrameCase {
  const char* kind;
  FrameWord kindOnWire;
  std::optional<Bytes> payload;  // none: sent without a payload
};

TEST_F(FrameTest, FramesFollowOneAnotherInStep) {
  Bytes fields;
  appendTextField(fields, "VERSION", "1.0.4");
  appendU64Field(fields, "SENT", 99);
  const std::vector<FrameCase> cases = {
      {"HELLO", word("HELLO"), fields},
      {"FINISH", word("FINISH"), std::nullopt},
      {"PING", word("PING"), Bytes{}},
      {"VRAMFREE", word("VRAMFREE"), Bytes{1}},
      {"RESULTSXY", word("RESULTSX"), Bytes{2, 3}},
      {"", word(""), Bytes(300, 4)},
      {"DATA", word("DATA"), Bytes(16384 - 12, 5)},  // the longest in one write
      {"DONE", word("DONE"), Bytes(16384 - 11, 6)},  // the shortest in two
      {"TILE", word("TILE"), counting(60000)},
  };
  for (const FrameCase& c : cases) {
    ASSERT_TRUE(c.payload ? sendFrame(writer(), c.kind, *c.payload) : sendFrame(writer(), c.kind))
        << c.kind;
  }
  for (const FrameCase& c : cases) {
    FrameWord kind{};
    auto got = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
    ASSERT_TRUE(got.has_value()) << c.kind;
    EXPECT_EQ(kind, c.kindOnWire) << c.kind;
    EXPECT_EQ(*got, c.payload.value_or(Bytes{})) << c.kind;
  }
  EXPECT_EQ(fieldText(payloadBytes(std::optional<Bytes>(fields)), "VERSION"), "1.0.4");
  // Nothing more than the frames went over the wire.
  EXPECT_FALSE(streamWaitReadable(reader(), 50));
}

TEST_F(FrameTest, HeaderInPiecesArrivesWhenEachGapIsWithinTheTimeOut) {
  Bytes frame = header("PONG", 3);
  frame.insert(frame.end(), {7, 8, 9});
  auto pieces = std::async(std::launch::async, [&] {
    for (size_t at : {0, 4, 8}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      size_t end = at == 8 ? frame.size() : at + 4;
      if (!streamWriteAll(writer(), frame.data() + at, static_cast<uint32_t>(end - at))) return false;
    }
    return true;
  });
  FrameWord kind{};
  auto got = receiveFrame(reader(), kind, 400, kFrameCapBeforeAuth);
  ASSERT_TRUE(pieces.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{7, 8, 9}));
}

// A peer that trickles a frame, each gap well within any one wait, is held
// to one deadline for the whole frame: the frame that would take 1.2 s ends
// at the deadline, header or payload.
TEST_F(FrameTest, ATrickledFrameEndsAtTheDeadlineForTheWhole) {
  for (size_t headerBytes : {size_t{4}, kFrameHeaderBytes}) {
    SCOPED_TRACE(headerBytes);
    TearDown();
    pair_ = testing::LoopbackTls::get().connect();
    ASSERT_TRUE(pair_.server && pair_.client);
    Bytes frame = header("AUTH", 8);
    frame.insert(frame.end(), 8, 1);
    std::atomic<bool> stop{false};
    auto trickle = std::async(std::launch::async, [&] {
      for (size_t at = 0; at < frame.size() && !stop; ++at) {
        if (at >= headerBytes) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (!streamWriteAll(writer(), frame.data() + at, 1)) return;
      }
    });
    FrameWord kind{};
    auto start = Clock::now();
    auto got = receiveFrameBefore(reader(), kind,
                                  monotonicMicros() + 400 * 1000, kFrameCapBeforeAuth);
    auto waited = Clock::now() - start;
    stop = true;
    trickle.get();
    EXPECT_FALSE(got.has_value());
    EXPECT_GE(waited, std::chrono::milliseconds(350));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(streamIsOpen(reader()), headerBytes < kFrameHeaderBytes) << "a begun payload closes";
  }
}

TEST_F(FrameTest, AFrameWithinTheDeadlineArrivesWhole) {
  ASSERT_TRUE(sendFrame(writer(), "AUTH", Bytes{1, 2, 3}));
  FrameWord kind{};
  auto got = receiveFrameBefore(reader(), kind, monotonicMicros() + 5000 * 1000,
                                kFrameCapBeforeAuth);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{1, 2, 3}));
  EXPECT_TRUE(fieldNameIs(kind, "AUTH"));
}

TEST_F(FrameTest, HeaderTimeOutLeavesTheStreamInStep) {
  FrameWord kind{};
  EXPECT_FALSE(receiveFrame(reader(), kind, 100, kFrameCapBeforeAuth).has_value());
  EXPECT_TRUE(streamIsOpen(reader()));
  ASSERT_TRUE(sendFrame(writer(), "OK"));
  auto got = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(fieldNameIs(kind, "OK"));
}

// Part of a TLS record has come after a whole one: the whole record's frame
// is read, and the next frame's header then waits on the socket for the
// rest of its record, which the time-out ends with the stream open (the
// library holds the part, so nothing is lost). The rest then completes it.
TEST_F(FrameTest, PartOfARecordIsNotReadableBeforeItsRest) {
  Bytes second;
  {
    testing::TlsRecordTap tap(writer());
    ASSERT_TRUE(tap.ready());
    const auto [records, lengths] = holdTwoFrames(tap);
    ASSERT_EQ(lengths.size(), 2u) << "each small frame is one record";
    ASSERT_TRUE(tap.forward(std::span(records).first(lengths[0] + 10)));
    second.assign(records.begin() + static_cast<ptrdiff_t>(lengths[0] + 10), records.end());

    FrameWord kind{};
    auto first = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(kind, word("FIRST"));
    const auto start = Clock::now();
    EXPECT_FALSE(receiveFrame(reader(), kind, 100, kFrameCapBeforeAuth).has_value());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the time-out, not a stall limit";
    EXPECT_TRUE(streamIsOpen(reader()));
    ASSERT_TRUE(tap.forward(second));
  }
  FrameWord kind{};
  auto got = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(kind, word("SECOND"));
  EXPECT_EQ(*got, Bytes(40, 2));
}


// Part of a record that comes after the first frame was read, alone, onto
// a part already held, or while the next header waits: the wait for the
// rest runs to its time-out with the stream open, where a read would have
// blocked inside the record until the stall limit closed the stream.
struct LatePartCase {
  const char* what;
  size_t withFirst;  // bytes of the second record sent with the whole first
  size_t later;      // further bytes of it, after the first frame was read
  bool duringWait;   // those come while the next header is waited for
};

TEST_F(FrameTest, PartOfARecordComingLaterIsNotReadable) {
  const LatePartCase cases[] = {
      {"alone, before the wait", 0, 10, false},
      {"onto a part held, before the wait", 10, 10, false},
      {"alone, during the wait", 0, 10, true},
      {"onto a part held, during the wait", 10, 10, true},
  };
  for (const LatePartCase& c : cases) {
    Bytes records;
    {
      testing::TlsRecordTap tap(writer());
      ASSERT_TRUE(tap.ready());
      HeldRecords both = holdTwoFrames(tap);
      records = std::move(both.bytes);
      const std::vector<size_t>& lengths = both.lengths;
      ASSERT_EQ(lengths.size(), 2u) << "each small frame is one record";
      const std::span<const uint8_t> all(records);
      const size_t held = lengths[0] + c.withFirst;
      ASSERT_TRUE(tap.forward(all.first(held)));
      FrameWord kind{};
      ASSERT_TRUE(receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth)) << c.what;
      const std::span<const uint8_t> part = all.subspan(held, c.later);
      std::future<bool> partSent;
      if (c.duringWait) {
        partSent = std::async(std::launch::async, [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return tap.forward(part);
        });
      } else {
        ASSERT_TRUE(tap.forward(part));
      }
      const auto start = Clock::now();
      EXPECT_FALSE(receiveFrame(reader(), kind, 300, kFrameCapBeforeAuth)) << c.what;
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5))
          << c.what << ": the time-out, not a stall limit";
      if (partSent.valid()) {
        ASSERT_TRUE(partSent.get());
      }
      ASSERT_TRUE(streamIsOpen(reader())) << c.what;
      ASSERT_TRUE(tap.forward(all.subspan(held + c.later)));
    }
    FrameWord kind{};
    const auto got = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
    ASSERT_TRUE(got) << c.what << ": nothing of the record was lost";
    EXPECT_EQ(kind, word("SECOND")) << c.what;
    EXPECT_EQ(*got, Bytes(40, 2)) << c.what;
  }
}

// A record trickled a byte at a time while the reader waits for it: a probe
// may take bytes, find no whole record, and see the next byte land before it
// looks at the socket again. That byte must not count as readable, or the
// read blocks inside the record until its last byte, which is held here
// until the wait has ended. Many trials, with gaps of 5 and 50 us, so that
// the race shows. The test runs again over a library whose pending count
// leaves the socket's bytes to its read (OT_TLS_LIB set to wirecrypt's
// decrypted-pending build): its read must not start on part of a record.
TEST_F(FrameTest, ARecordTrickledAByteAtATimeIsNotReadableBeforeItsLastByte) {
  constexpr int kTrials = 80;
  constexpr auto kHoldAtMost = std::chrono::seconds(1);
  int blockedInsideTheRecord = 0;
  Clock::duration longestWait{};
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto gap = std::chrono::microseconds(trial % 2 == 0 ? 5 : 50);
    testing::TlsRecordTap tap(writer());
    ASSERT_TRUE(tap.ready());
    const auto [records, lengths] = readFirstOfTwoFrames(tap);
    ASSERT_EQ(lengths.size(), 2u);
    const std::span<const uint8_t> all(records);
    FrameWord kind{};

    std::promise<void> waitEnded;
    std::future<bool> trickled = std::async(std::launch::async, [&, firstLength = lengths[0]] {
      for (size_t at = firstLength; at + 1 < all.size(); ++at) {
        if (!tap.forward(all.subspan(at, 1))) return false;
        for (const auto until = Clock::now() + gap; Clock::now() < until;) {
        }
      }
      // The last byte goes once the reader's wait has ended, or after a
      // second when it never ends without it.
      const bool ended =
          waitEnded.get_future().wait_for(kHoldAtMost) == std::future_status::ready;
      return tap.forward(all.last(1)) && ended;
    });
    const auto start = Clock::now();
    const bool readInsideTheWait = receiveFrame(reader(), kind, 15, kFrameCapBeforeAuth).has_value();
    longestWait = std::max(longestWait, Clock::now() - start);
    waitEnded.set_value();
    const bool heldUntilTheWaitEnded = trickled.get();
    ASSERT_TRUE(streamIsOpen(reader())) << trial;
    if (readInsideTheWait || !heldUntilTheWaitEnded) {
      ++blockedInsideTheRecord;
      continue;
    }
    const auto got = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
    ASSERT_TRUE(got) << trial << ": nothing of the record was lost";
    EXPECT_EQ(kind, word("SECOND"));
  }
  EXPECT_EQ(blockedInsideTheRecord, 0) << "of " << kTrials << " trials";
  RecordProperty("longest_wait_us",
                 static_cast<int>(longestWait / std::chrono::microseconds(1)));
}

// A record whose bytes come 25 ms apart, every one of them, while the reader
// waits 100 ms: the wait ends at its time-out, long before the record's last
// byte, with the stream open, and the record is read whole once it is all
// there. A read that started on its first bytes would last as long as the
// trickle, each byte coming well inside any time-out of a single receive.
TEST_F(FrameTest, ARecordTrickledSlowerThanTheWaitDoesNotHoldTheReadPastIt) {
  testing::TlsRecordTap tap(writer());
  ASSERT_TRUE(tap.ready());
  const auto [records, lengths] = readFirstOfTwoFrames(tap);
  ASSERT_EQ(lengths.size(), 2u);
  const std::span<const uint8_t> all(records);
  FrameWord kind{};
  const auto trickleTakes = std::chrono::milliseconds(25) * lengths[1];
  ASSERT_GE(trickleTakes, std::chrono::milliseconds(1500));

  auto trickled = std::async(std::launch::async, [&, firstLength = lengths[0]] {
    for (size_t at = firstLength; at < all.size(); ++at) {
      if (!tap.forward(all.subspan(at, 1))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
  });
  const auto start = Clock::now();
  EXPECT_FALSE(receiveFrame(reader(), kind, 100, kFrameCapBeforeAuth));
  const auto waited = Clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(1)) << "of a trickle that takes "
                                             << trickleTakes.count() << " ms";
  RecordProperty("waited_us", static_cast<int>(waited / std::chrono::microseconds(1)));
  EXPECT_TRUE(streamIsOpen(reader()));
  ASSERT_TRUE(trickled.get());
  const auto got = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
  ASSERT_TRUE(got) << "nothing of the record was lost";
  EXPECT_EQ(kind, word("SECOND"));
  EXPECT_EQ(*got, Bytes(40, 2));
}

// CPU time the calling thread has used, in microseconds.
int64_t threadCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return int64_t{usage.ru_utime.tv_sec + usage.ru_stime.tv_sec} * 1000000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Frames both ways, and waits that block: one with no limit for a frame
// that comes 300 ms later, one that runs out after 300 ms. The waits sleep
// on the socket, whichever library the run has: a wait that spun would use
// about as much CPU as the time it waited.
TEST_F(FrameTest, AnExchangeWaitsWithoutSpinning) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(sendFrame(writer(), "PING", Bytes(100, static_cast<uint8_t>(round))));
    FrameWord kind{};
    auto ping = receiveFrame(reader(), kind, 5000, kFrameCapBeforeAuth);
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, Bytes(100, static_cast<uint8_t>(round)));
    ASSERT_TRUE(sendFrame(reader(), "PONG", Bytes(70000, 7)));
    auto pong = receiveFrame(writer(), kind, 5000, kFrameCapAfterAuth);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->size(), 70000u);
  }
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return sendFrame(writer(), "LATE", Bytes(8, 8));
  });
  FrameWord kind{};
  const int64_t before = threadCpuMicros();
  const auto start = Clock::now();
  auto got = receiveFrame(reader(), kind, -1, kFrameCapBeforeAuth);
  EXPECT_FALSE(receiveFrame(reader(), kind, 300, kFrameCapBeforeAuth));
  const auto waited = Clock::now() - start;
  const int64_t cpuMicros = threadCpuMicros() - before;
  ASSERT_TRUE(late.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(kind, word("LATE"));
  EXPECT_TRUE(streamIsOpen(reader())) << "a wait with nothing on the socket leaves it open";
  EXPECT_GE(waited, std::chrono::milliseconds(550));
  EXPECT_LT(cpuMicros, 100000) << "of " << waited / std::chrono::milliseconds(1) << " ms waited";
  RecordProperty("wait_cpu_us", static_cast<int>(cpuMicros));
}

struct CapCase {
  const char* name;
  uint32_t announced;
  uint32_t cap;
  bool accepted;
};

class FrameCapTest : public FrameTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(FrameCapTest, LongerThanTheCapClosesWithoutAllocating) {
  const CapCase& c = GetParam();
  Bytes frame = header("AUTH", c.announced);
  if (c.accepted) frame.resize(frame.size() + c.announced, 5);
  sendRaw(frame);
  testing::resetAllocationWatch();
  FrameWord kind{};
  auto got = receiveFrame(reader(), kind, 5000, c.cap);
  EXPECT_EQ(got.has_value(), c.accepted);
  EXPECT_EQ(streamIsOpen(reader()), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(got->size(), c.announced);
  } else {
    EXPECT_LT(testing::largestAllocation(), size_t{1} << 20);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, FrameCapTest,
    ::testing::Values(CapCase{"at_cap", kFrameCapBeforeAuth, kFrameCapBeforeAuth, true},
                      CapCase{"one_above", kFrameCapBeforeAuth + 1, kFrameCapBeforeAuth, false},
                      CapCase{"four_gigabytes", 0xFFFFFFFFu, kFrameCapBeforeAuth, false},
                      CapCase{"zero_cap_zero_length", 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, LyingLengthCostsOnlyWhatArrives) {
  Bytes frame = header("DATA", 0xFFFFFFFFu);
  frame.resize(frame.size() + 1000, 1);
  sendRaw(frame);
  testing::resetAllocationWatch();
  FrameWord kind{};
  auto start = Clock::now();
  auto got = receiveFrame(reader(), kind, 5000, kFrameCapAfterAuth, 300);
  EXPECT_FALSE(got.has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(streamIsOpen(reader()));  // the frame boundary is lost
  EXPECT_LE(testing::largestAllocation(), size_t{16} << 20);
}

// One buffer for a link's frames: each view holds its own frame whole, a
// shorter frame after a longer one included, and a buffer grown past what
// is kept is let go before the next frame.
TEST_F(FrameTest, FramesReadIntoOneBufferEachSeeTheirOwnBytes) {
  const std::vector<Bytes> frames = {counting(100000), Bytes(10, 9), Bytes{}, counting(70000)};
  auto sending = std::async(std::launch::async, [&] {
    bool ok = true;
    for (const Bytes& f : frames) ok = ok && sendFrame(writer(), "TILE", f);
    return ok && sendFrame(writer(), "DATA", Bytes(kKeptFrameBufferBytes + 1, 3)) &&
           sendFrame(writer(), "PING", Bytes(5, 4));
  });
  ByteBuffer buffer;
  FrameWord kind{};
  for (const Bytes& f : frames) {
    auto got = receiveFrameInto(reader(), kind, 5000, kFrameCapAfterAuth, buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->begin(), got->end()), f);
  }
  ASSERT_TRUE(receiveFrameInto(reader(), kind, 5000, kFrameCapAfterAuth, buffer).has_value());
  EXPECT_GT(buffer.size(), kKeptFrameBufferBytes);
  auto last = receiveFrameInto(reader(), kind, 5000, kFrameCapAfterAuth, buffer);
  ASSERT_TRUE(sending.get());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Bytes(last->begin(), last->end()), Bytes(5, 4));
  EXPECT_LT(buffer.capacity(), kKeptFrameBufferBytes);
}

// What a frame leaves a kept buffer with is what frameBufferCapacity states:
// growth past 16 MiB stops at the frame's length, a buffer keeps what it had
// for a shorter frame, and one past what is kept is let go first.
TEST_F(FrameTest, AFrameBuffersCapacityIsWhatFrameBufferCapacityStates) {
  struct Case {
    size_t before;
    size_t length;
    size_t capacity;  // what the frame leaves
  };
  constexpr size_t kMiB = size_t{1} << 20;
  const Case cases[] = {
      {0, 1000, 1000},
      {0, 16 * kMiB, 16 * kMiB},
      {0, 16 * kMiB + 4096, 16 * kMiB + 4096},  // not fourfold: 64 MiB
      {0, 20 * kMiB, 20 * kMiB},
      {0, 40 * kMiB, 40 * kMiB},
      {0, 70 * kMiB, 70 * kMiB},  // grown twice, 16 to 64 to 70 MiB
      {kMiB, 1000, kMiB},
      {20 * kMiB, 17 * kMiB, 20 * kMiB},
      {40 * kMiB, 1000, 1000},  // let go first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.length));
    auto sending = std::async(std::launch::async, [&] { return sendFrame(writer(), "TILE", Bytes(c.length, 5)); });
    ByteBuffer buffer;
    reserveBytes(buffer, c.before);
    FrameWord kind{};
    auto got = receiveFrameInto(reader(), kind, 5000, kFrameCapAfterAuth, buffer);
    ASSERT_TRUE(sending.get());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.length);
    EXPECT_EQ(buffer.capacity(), c.capacity);
    EXPECT_EQ(frameBufferCapacity(c.before, c.length), c.capacity);
  }
}

// A lying length costs a reused buffer no more than a fresh one.
TEST_F(FrameTest, LyingLengthIntoAKeptBufferCostsOnlyWhatArrives) {
  Bytes frame = header("DATA", 0xFFFFFFFFu);
  frame.resize(frame.size() + 1000, 1);
  sendRaw(frame);
  ByteBuffer buffer(4096, 0);
  testing::resetAllocationWatch();
  FrameWord kind{};
  EXPECT_FALSE(receiveFrameInto(reader(), kind, 5000, kFrameCapAfterAuth, buffer, 300));
  EXPECT_FALSE(streamIsOpen(reader()));
  EXPECT_LE(testing::largestAllocation(), size_t{16} << 20);
}

// A kind's rule: its dropped field's values are read and thrown away as
// they come (every one of that name), never held; the other fields, a field
// that runs past the payload and stray bytes at its end are kept as sent;
// a longer frame than the kind's cap ends the stream.
TEST_F(FrameTest, ARuleDropsItsFieldAsItComesAndCapsItsKind) {
  auto field = [](std::string_view name, const Bytes& value) {
    Bytes f;
    appendField(f, name, value.data(), static_cast<uint32_t>(value.size()));
    return f;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Bytes pad = counting(3u << 20);
  const Bytes sent = field("SENT", Bytes(8, 7));
  const Bytes kind1 = field("KIND", Bytes{1});
  Bytes runsPast = field("TAIL", Bytes(20, 5));
  runsPast.resize(runsPast.size() - 4);  // its length says 4 more bytes than come
  struct Case {
    const char* what;
    Bytes payload;
    Bytes kept;
  };
  const Case cases[] = {
      {"pad_between", join({sent, field("PAD", pad), kind1}), join({sent, kind1})},
      {"two_pads_and_stray_bytes", join({field("PAD", pad), sent, field("PAD", pad), Bytes{1, 2, 3}}),
       join({sent, Bytes{1, 2, 3}})},
      {"a_field_past_the_end_hides_a_pad_after_it", join({sent, runsPast}), join({sent, runsPast})},
      {"padded_name_is_another_field", join({field("PADDING", Bytes(10, 1))}),
       join({field("PADDING", Bytes(10, 1))})},
  };
  const FrameRules rules = [](const FrameWord& kind) {
    return fieldNameIs(kind, "PING") ? FrameRule{8u << 20, "PAD"} : FrameRule{64, {}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sending = std::async(std::launch::async, [&] { return sendFrame(writer(), "PING", c.payload); });
    ByteBuffer buffer;
    testing::resetAllocationWatch();
    FrameWord kind{};
    auto got = receiveFrameInto(reader(), kind, 5000, rules, buffer);
    ASSERT_TRUE(sending.get());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->begin(), got->end()), c.kept);
    EXPECT_LT(testing::largestAllocation(), size_t{1} << 20) << "the pad was never held";
  }
  // Another kind past its own cap.
  sendRaw(header("TILE", 65));
  ByteBuffer buffer;
  FrameWord kind{};
  EXPECT_FALSE(receiveFrameInto(reader(), kind, 5000, rules, buffer).has_value());
  EXPECT_FALSE(streamIsOpen(reader()));
}

// A payload read piece by piece into the caller's memory: the pieces hold
// the frame's bytes in order, a dropped piece is skipped, the next frame
// follows in step and nothing of the payload's size is allocated; a read
// past the payload closes the stream.
TEST_F(FrameTest, APayloadReadInPiecesLandsWhereTheCallerSays) {
  const Bytes payload = counting(3u << 20);
  auto sending = std::async(std::launch::async, [&] {
    return sendFrame(writer(), "DATA", payload) && sendFrame(writer(), "PING", Bytes(5, 4));
  });
  Bytes into(payload.size(), 0);
  FrameWord kind{};
  testing::resetAllocationWatch();
  std::optional<uint32_t> length = receiveFrameHeader(reader(), kind, 5000, kFrameCapAfterAuth);
  ASSERT_EQ(length, payload.size());
  EXPECT_TRUE(fieldNameIs(kind, "DATA"));
  FramePayloadReader reading(reader(), *length, 5000);
  ASSERT_TRUE(reading.read(into.data(), 100));
  ASSERT_TRUE(reading.drop(1000));
  ASSERT_TRUE(reading.read(into.data() + 1100, static_cast<uint32_t>(payload.size() - 1100)));
  EXPECT_EQ(reading.left(), 0u);
  EXPECT_LT(testing::largestAllocation(), size_t{1} << 20);
  EXPECT_TRUE(std::equal(into.begin(), into.begin() + 100, payload.begin()));
  EXPECT_TRUE(std::equal(into.begin() + 1100, into.end(), payload.begin() + 1100));
  auto next = receiveFrame(reader(), kind, 5000, kFrameCapAfterAuth);
  ASSERT_TRUE(sending.get());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, Bytes(5, 4));

  sendRaw(header("DATA", 10));
  sendRaw(Bytes(10, 1));
  length = receiveFrameHeader(reader(), kind, 5000, kFrameCapAfterAuth);
  ASSERT_EQ(length, 10u);
  uint8_t eleven[11];
  EXPECT_FALSE(FramePayloadReader(reader(), *length, 5000).read(eleven, sizeof eleven));
  EXPECT_FALSE(streamIsOpen(reader()));
}

TEST_F(FrameTest, EndOfStreamInsideThePayloadFails) {
  Bytes frame = header("TILE", 100);
  frame.resize(frame.size() + 10, 1);
  sendRaw(frame);
  closeStream(writer());
  FrameWord kind{};
  EXPECT_FALSE(receiveFrame(reader(), kind, 5000, kFrameCapAfterAuth, -1).has_value());
  EXPECT_FALSE(streamIsOpen(reader()));
}

TEST_F(FrameTest, ClosedStreamNeitherSendsNorReceives) {
  closeStream(writer());
  EXPECT_FALSE(sendFrame(writer(), "PING"));
  closeStream(reader());
  FrameWord kind{};
  EXPECT_FALSE(receiveFrame(reader(), kind, -1, kFrameCapAfterAuth).has_value());
}

}  // namespace
}  // namespace ot::frame_test
