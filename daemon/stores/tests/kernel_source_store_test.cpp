// The kernel-source store: one copy per distinct text, crafted hash
// collisions kept apart, lookups by hash confined to the link's own texts, a
// byte budget whose unheld texts go least recently used first, the bound on
// what a link holds unkept, and concurrent interning.
#include "daemon/stores/kernel_source_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/content_hash.h"
#include "runtime/testing/colliding_text.h"

namespace ot {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A text of `first`'s length and content hash that differs from it in its
// first byte.
Bytes collidingText(const Bytes& first) {
  const std::string_view text(reinterpret_cast<const char*>(first.data()), first.size());
  std::string other(text);
  other[0] = static_cast<char>(other[0] ^ 1);
  const std::string colliding = testing::collidingText(text, other, 1);
  return Bytes(colliding.begin(), colliding.end());
}

TEST(KernelSourceStore, TheSameBytesGiveTheSameObject) {
  KernelSourceStore store;
  KernelSourceRef first = store.internSource(bytesOf("// par spirv=1"));
  KernelSourceRef second = store.internSource(bytesOf("// par spirv=1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(store.sourceCount(), 1u);
  EXPECT_EQ(first->length(), 14u);
  EXPECT_EQ(first->text().size(), 14u + 8);
  EXPECT_EQ(first->text().substr(14), std::string(8, '\0'));
  EXPECT_EQ(first->hash(), contentHash("// par spirv=1", 14));
}

TEST(KernelSourceStore, ZeroBytesAreEightZerosStoredOnce) {
  KernelSourceStore store;
  KernelSourceRef empty = store.internSource({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->length(), 0u);
  EXPECT_EQ(empty->text(), std::string(8, '\0'));
  EXPECT_EQ(store.internSource({}), empty);
  EXPECT_EQ(store.sourceCount(), 1u);
  EXPECT_EQ(store.storedBytes(), 8u);
}

TEST(KernelSourceStore, AnUnknownHashFindsNothingAndAddsNothing) {
  KernelSourceStore store;
  LinkSources link;
  link.note(store.internSource(bytesOf("abc")));
  EXPECT_FALSE(link.find(contentHash("abd", 3)));
  EXPECT_EQ(store.sourceCount(), 1u);
}

TEST(KernelSourceStore, APrefixIsAnotherText) {
  KernelSourceStore store;
  KernelSourceRef whole = store.internSource(bytesOf("abcd"));
  KernelSourceRef prefix = store.internSource(bytesOf("abc"));
  ASSERT_TRUE(whole && prefix);
  EXPECT_NE(whole, prefix);
  EXPECT_EQ(prefix->length(), 3u);
  EXPECT_EQ(store.sourceCount(), 2u);
}

TEST(KernelSourceStore, ACraftedCollisionPairIsKeptApartAndTheFirstIsFound) {
  const Bytes first = bytesOf("// par spirv=1  and 16 more here");
  const Bytes second = collidingText(first);
  ASSERT_NE(first, second);
  ASSERT_EQ(contentHash(first.data(), 32), contentHash(second.data(), 32));

  KernelSourceStore store;
  KernelSourceRef a = store.internSource(first);
  KernelSourceRef b = store.internSource(second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(store.internSource(second), b);
  EXPECT_EQ(store.internSource(first), a);
  EXPECT_EQ(Bytes(b->text().begin(), b->text().begin() + 32), second);
  LinkSources link;
  link.note(a);
  link.note(b);
  EXPECT_EQ(link.find(a->hash()), a);  // noted first
}

TEST(KernelSourceStore, ALinkReachesOnlyTheTextsItSent) {
  KernelSourceStore store;
  LinkSources program, other;
  KernelSourceRef kernel = store.internSource(bytesOf("// par the program's kernel"));
  program.note(kernel);
  EXPECT_EQ(program.find(kernel->hash()), kernel);
  EXPECT_FALSE(other.find(kernel->hash()));

  // A crafted text of the same hash sent by the other link names its own.
  const Bytes victim = bytesOf("// par victim!!! and its kernel.");
  KernelSourceRef sent = store.internSource(victim);
  program.note(sent);
  KernelSourceRef forged = store.internSource(collidingText(victim));
  other.note(forged);
  EXPECT_EQ(other.find(sent->hash()), forged);
  EXPECT_EQ(program.find(sent->hash()), sent);
}

// Past the budget the texts no block holds go, least recently used first;
// held ones stay; a text above a quarter of the budget is never kept, and
// one the held texts leave no room for is refused, letting nothing go.
TEST(KernelSourceStore, PastTheBudgetTheLeastRecentlyUsedUnheldTextsGo) {
  KernelSourceStore store(400);  // texts of 90 bytes store 98
  auto text = [](char c) { return Bytes(90, static_cast<uint8_t>(c)); };
  KernelSourceRef a = store.internSource(text('a'));
  KernelSourceRef b = store.internSource(text('b'));
  KernelSourceRef c = store.internSource(text('c'));
  KernelSourceRef d = store.internSource(text('d'));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(store.internSource(text('a')), a);  // used again: now the latest
  KernelSourceHold heldB(b);                    // the least recently used, but held
  KernelSourceRef e = store.internSource(text('e'));
  ASSERT_TRUE(e);
  EXPECT_FALSE(c->kept()) << "the least recently used unheld text went";
  EXPECT_TRUE(a->kept() && b->kept() && d->kept() && e->kept());
  EXPECT_NE(store.textFor(text('c')), c);
  EXPECT_EQ(store.textFor(text('b')), b);
  EXPECT_EQ(store.sourceCount(), 4u);
  EXPECT_EQ(store.storedBytes(), 392u);

  EXPECT_FALSE(store.internSource(Bytes(93, 'q'))) << "101 bytes: above a quarter";
  KernelSourceRef q = store.internSource(Bytes(92, 'q'));
  ASSERT_TRUE(q) << "exactly a quarter";
  EXPECT_FALSE(d->kept()) << "the next least recently used unheld text went";
  KernelSourceHold heldA(a), heldE(e), heldQ(q);
  EXPECT_FALSE(store.keep(store.textFor(text('f')))) << "every kept text is held";
  EXPECT_EQ(store.sourceCount(), 4u);
  EXPECT_EQ(store.storedBytes(), 394u);
  EXPECT_TRUE(a->kept() && b->kept() && e->kept() && q->kept());
}

// Texts of many links, well past the budget, each kept as it comes: the
// store never fills for good and never holds more than its budget.
TEST(KernelSourceStore, ChurnPastTheBudgetNeverFillsIt) {
  KernelSourceStore store(4000);
  for (int i = 0; i < 1000; ++i) {
    KernelSourceRef text = store.textFor(bytesOf(std::string(200, 'x') + std::to_string(i)));
    ASSERT_TRUE(text);
    KernelSourceHold block(text);
    ASSERT_TRUE(store.keep(text)) << i;
    ASSERT_LE(store.storedBytes(), 4000u);
  }
  EXPECT_GE(store.sourceCount(), 18u);
}

// Only what keep() is asked for (a block a worker takes) stays; a kept text
// is found by its bytes again.
TEST(KernelSourceStore, TextsAreKeptOnlyWhenAsked) {
  KernelSourceStore store(400);
  KernelSourceRef junk = store.textFor(Bytes(50, 'j'));
  ASSERT_TRUE(junk);
  EXPECT_EQ(store.sourceCount(), 0u) << "nothing is kept for a text no worker took";
  EXPECT_FALSE(junk->kept());
  EXPECT_NE(store.textFor(Bytes(50, 'j')), junk);
  EXPECT_TRUE(store.keep(junk));
  EXPECT_TRUE(junk->kept());
  EXPECT_EQ(store.textFor(Bytes(50, 'j')), junk);
  EXPECT_TRUE(store.keep(store.textFor(Bytes(50, 'j')))) << "kept already";
  EXPECT_EQ(store.sourceCount(), 1u);
  EXPECT_EQ(store.storedBytes(), 58u);
}

// Texts the store does not keep take at most their bound of a link: the
// oldest go first, kept ones stay noted.
TEST(KernelSourceStore, ALinkHoldsItsUnkeptTextsUpToItsBound) {
  KernelSourceStore store;
  LinkSources link;
  KernelSourceRef kept = store.textFor(bytesOf("// par kept"));
  ASSERT_TRUE(store.keep(kept));
  link.note(kept);
  const uint64_t piece = LinkSources::kLinkUnkeptBytesMax / 4;
  std::vector<uint64_t> hashes;
  for (int i = 0; i < 6; ++i) {
    KernelSourceRef text = store.textFor(Bytes(piece, static_cast<uint8_t>(i)));
    ASSERT_TRUE(text);
    hashes.push_back(text->hash());
    link.note(text);
  }
  EXPECT_EQ(link.find(kept->hash()), kept);
  EXPECT_FALSE(link.find(hashes[0]));
  EXPECT_FALSE(link.find(hashes[2]));
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(link.find(hashes[i])) << i;
}

// A kept text the store lets go is freed, not held on by the idle link that
// sent it (links x the store's budget otherwise); the link still names its
// latest text, whose PREPARE comes next.
TEST(KernelSourceStore, AKeptTextTheStoreLetsGoIsNotHeldByItsLink) {
  KernelSourceStore store(4000);  // four texts of 900 bytes
  LinkSources idle, busy;
  auto send = [&](LinkSources& link, char fill) {
    KernelSourceRef text = store.textFor(Bytes(900, static_cast<uint8_t>(fill)));
    link.note(text);
    EXPECT_TRUE(store.keep(text)) << fill;
    return text;
  };
  std::weak_ptr<const KernelSource> first = send(idle, 'a');
  KernelSourceRef latest = send(idle, 'b');
  const uint64_t firstHash = first.lock()->hash();
  for (char fill : {'c', 'd', 'e', 'f'}) send(busy, fill);
  ASSERT_FALSE(latest->kept());
  EXPECT_TRUE(first.expired()) << "the idle link still holds a text the store let go";
  EXPECT_FALSE(idle.find(firstHash));
  EXPECT_EQ(idle.find(latest->hash()), latest);
  EXPECT_TRUE(store.keep(idle.find(latest->hash()))) << "its PREPARE keeps it again";
  EXPECT_TRUE(busy.find(contentHash(Bytes(900, 'e').data(), 900))) << "kept, named only";
}

TEST(KernelSourceStore, ConcurrentInterningStoresEachTextOnce) {
  KernelSourceStore store;
  constexpr int kThreads = 4;
  constexpr int kTexts = 50;
  std::vector<std::vector<KernelSourceRef>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LinkSources link;
      for (int i = 0; i < kTexts; ++i) {
        int n = (i + t * 7) % kTexts;
        KernelSourceRef source = store.internSource(bytesOf("text " + std::to_string(n)));
        link.note(source);
        got[t].push_back(link.find(source->hash()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.sourceCount(), size_t{kTexts});
  for (int t = 1; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) {
      int n = (i + t * 7) % kTexts;
      EXPECT_EQ(got[t][i], got[0][n]);
    }
  }
}

}  // namespace
}  // namespace ot
