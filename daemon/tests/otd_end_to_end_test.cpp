// otd as a user runs it, on lavapipe, against a scripted program: the
// saxpy example block through HOLDS, PREPARE, NEED, DATA and ANSWER and its
// tiles through TILE and DONE, each result compared with the CPU's; then
// one row per behaviour the program meets there: a device memory figure
// that declines the block (TAKEN 3), a held slice the daemon lacks (MISS),
// the die-after hook, corrupted results that the comparison catches, and a
// lost device. Hostile SPIR-V at HOLDS (a module cut short, words flipped,
// a word count past the text) reaches the driver inside otd: it is
// declined and otd goes on serving. A block that writes an array whole is
// declined at PREPARE and HOLDS.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "daemon/testing/otd_process.h"
#include "daemon/testing/scripted_program.h"
#include "par/examples/saxpy.h"
#include "par/examples/source_builder.h"
#include "par/kernel_source.h"
#include "protocol/block_messages.h"
#include "protocol/tile_messages.h"

namespace ot::otd_end_to_end_test {
namespace {

using testing::Bytes;
using testing::OfferedBlock;
using testing::OtdProcess;
using testing::ProgramLinks;

constexpr int64_t kItems = 1 << 16;
constexpr int64_t kTile = 1 << 14;
constexpr float kA = 3.0f;

// The saxpy block over its own arrays, and what y holds after it ran once.
struct Saxpy {
  std::vector<float> x = std::vector<float>(kItems);
  std::vector<float> y = std::vector<float>(kItems);
  std::vector<float> expected = std::vector<float>(kItems);
  examples::SaxpyBlock block{kA, x.data(), y.data(), kItems};
  OfferedBlock offered{block, kItems};

  Saxpy() {
    for (int64_t i = 0; i < kItems; ++i) {
      x[i] = static_cast<float>(i % 1009);
      y[i] = static_cast<float>(i % 7);
      expected[i] = kA * x[i] + y[i];
    }
  }
};

// What a row's program does after the handshake; the run's output follows.
struct EndToEndRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::function<void(ProgramLinks&, Saxpy&)> play;
  std::vector<std::string> lines;  // each must appear in otd's output
};

// PREPARE with the saxpy block, which has no whole array: NEED is empty.
uint8_t prepared(ProgramLinks& links, Saxpy& s) {
  std::optional<uint8_t> taken = testing::prepareBlock(links, s.offered, kTile);
  EXPECT_TRUE(taken);
  return taken.value_or(255);
}

// Every tile sent, every DONE applied; the DONE bodies.
std::vector<Done> runAllTiles(ProgramLinks& links, Saxpy& s, std::vector<Bytes>& bodies) {
  int64_t index = 0;
  for (int64_t lo = 0; lo < kItems; lo += kTile, ++index) {
    EXPECT_TRUE(links.control->send(FrameKind::Tile, s.offered.tile(index, lo, lo + kTile)));
  }
  std::vector<Done> dones;
  for (int64_t i = 0; i < index; ++i) {
    std::optional<Bytes> body = links.nextDone(60000);
    if (!body) {
      ADD_FAILURE() << "no DONE for tile " << i;
      break;
    }
    bodies.push_back(std::move(*body));
    dones.push_back(readDone(bodies.back()));
    if (dones.back().refused == 0 && dones.back().miss == 0) {
      EXPECT_TRUE(s.offered.applyResult(bodies.back()));
    }
  }
  return dones;
}

std::vector<EndToEndRow> rows() {
  std::vector<EndToEndRow> all;
  all.push_back({"results_equal_the_cpus", {}, [](ProgramLinks& links, Saxpy& s) {
                   ASSERT_TRUE(links.control->send(FrameKind::Holds, s.offered.holds()));
                   std::optional<Bytes> answer = links.expect(FrameKind::Answer, 60000);
                   ASSERT_TRUE(answer);
                   EXPECT_EQ(readAnswer(*answer).taken, 1);
                   ASSERT_EQ(prepared(links, s), 1);
                   std::vector<Bytes> bodies;
                   std::vector<Done> dones = runAllTiles(links, s, bodies);
                   ASSERT_EQ(dones.size(), size_t{kItems / kTile});
                   for (const Done& done : dones) EXPECT_EQ(done.refused + done.miss, 0);
                   EXPECT_EQ(s.y, s.expected);
                   ASSERT_TRUE(links.control->send(FrameKind::Finish));
                   std::optional<Pong> pong = links.ping();
                   ASSERT_TRUE(pong);
                   EXPECT_EQ(pong->queued, 0u);
                 },
                 {"otd: a program connected", "otd: saxpy taken",
                  "otd: saxpy: 0 slice(s) from the cache (0 KB), 512 KB received",
                  "otd: the program went away"}});
  all.push_back({"device_memory_short_declines_with_its_figures",
                 {{"OTD_VRAM_FREE_MB", "0"}},  // 0 MB reads as 1 byte free
                 [](ProgramLinks& links, Saxpy& s) {
                   ASSERT_TRUE(links.control->send(FrameKind::Prepare, s.offered.prepare(kTile)));
                   std::optional<Bytes> need = links.expect(FrameKind::Need, 60000);
                   ASSERT_TRUE(need);
                   ASSERT_TRUE(links.control->send(FrameKind::Data, s.offered.data(*need)));
                   std::optional<Bytes> answer = links.expect(FrameKind::Answer, 60000);
                   ASSERT_TRUE(answer);
                   EXPECT_EQ(readAnswer(*answer).taken, 3);
                   EXPECT_EQ(readAnswer(*answer).freeMb, 0u);
                 },
                 {"otd: saxpy: vulkan:llvmpipe"}});
  all.push_back({"a_held_slice_the_daemon_lacks_is_a_miss", {}, [](ProgramLinks& links, Saxpy& s) {
                   ASSERT_EQ(prepared(links, s), 1);
                   ASSERT_TRUE(links.control->send(FrameKind::Tile, s.offered.tile(0, 0, kTile, true)));
                   std::optional<Bytes> done = links.nextDone(60000);
                   ASSERT_TRUE(done);
                   EXPECT_EQ(readDone(*done).miss, 1);
                   // Sent again in full, it runs.
                   ASSERT_TRUE(links.control->send(FrameKind::Tile, s.offered.tile(0, 0, kTile)));
                   done = links.nextDone(60000);
                   ASSERT_TRUE(done);
                   EXPECT_EQ(readDone(*done).miss, 0);
                   EXPECT_TRUE(s.offered.applyResult(*done));
                   EXPECT_TRUE(std::equal(s.y.begin(), s.y.begin() + kTile, s.expected.begin()));
                 },
                 {}});
  all.push_back({"die_after_drops_the_link_on_the_next_tile",
                 {{"OT_PAR_DIE_AFTER", "1"}},
                 [](ProgramLinks& links, Saxpy& s) {
                   ASSERT_EQ(prepared(links, s), 1);
                   ASSERT_TRUE(links.control->send(FrameKind::Tile, s.offered.tile(0, 0, kTile)));
                   ASSERT_TRUE(links.nextDone(60000));
                   links.control->send(FrameKind::Tile, s.offered.tile(1, kTile, 2 * kTile));
                   EXPECT_FALSE(links.nextDone(10000));
                 },
                 {"otd: dropping the connection on tile 2, after 1 (OT_PAR_DIE_AFTER)",
                  "otd: the program went away"}});
  all.push_back({"corrupted_results_differ_from_the_cpus_in_one_bit",
                 {{"OTD_TEST_CORRUPT", "1"}},
                 [](ProgramLinks& links, Saxpy& s) {
                   ASSERT_EQ(prepared(links, s), 1);
                   std::vector<Bytes> bodies;
                   ASSERT_EQ(runAllTiles(links, s, bodies).size(), size_t{kItems / kTile});
                   int64_t wrong = 0;
                   for (int64_t i = 0; i < kItems; ++i) {
                     if (s.y[i] == s.expected[i]) continue;
                     ++wrong;
                     uint32_t got = 0;
                     uint32_t want = 0;
                     std::memcpy(&got, &s.y[i], 4);
                     std::memcpy(&want, &s.expected[i], 4);
                     EXPECT_EQ(got ^ want, 1u << 24) << "bit 0 of item " << i << "'s last byte";
                     EXPECT_EQ((i + 1) % kTile, 0) << "only a slice's last item";
                   }
                   EXPECT_EQ(wrong, kItems / kTile);
                 },
                 {}});
  all.push_back({"a_lost_device_drops_the_link",
                 {{"OT_PAR_VULKAN_LOSE", "1"}},
                 [](ProgramLinks& links, Saxpy& s) {
                   ASSERT_EQ(prepared(links, s), 1);
                   links.control->send(FrameKind::Tile, s.offered.tile(0, 0, kTile));
                   std::optional<Bytes> done = links.nextDone(20000);
                   EXPECT_FALSE(done && readDone(*done).miss == 0 && readDone(*done).refused == 0 &&
                                s.offered.applyResult(*done) &&
                                std::equal(s.y.begin(), s.y.begin() + kTile, s.expected.begin()))
                       << "a lost device's tile came back as a good result";
                 },
                 {"otd: the GPU was lost; dropping the connection"}});
  return all;
}

class EndToEnd : public ::testing::TestWithParam<EndToEndRow> {};

TEST_P(EndToEnd, AgainstOtdOnLavapipe) {
  ASSERT_FALSE(OtdProcess::lavapipeManifest().empty()) << "mesa-vulkan-drivers is missing";
  OtdProcess otd({.environment = GetParam().environment});
  ASSERT_TRUE(otd.start()) << otd.output();
  Saxpy saxpy;
  ASSERT_TRUE(saxpy.offered.valid());
  {
    std::optional<ProgramLinks> links = ProgramLinks::open(otd.port());
    ASSERT_TRUE(links) << otd.output();
    GetParam().play(*links, saxpy);
  }
  for (const std::string& line : GetParam().lines) {
    EXPECT_TRUE(otd.waitForOutput(line, 20000)) << line << "\n" << otd.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Otd, EndToEnd, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// saxpy's SPIR-V words, read back from its source text.
std::vector<uint32_t> saxpyWords() {
  std::vector<float> none(1);
  examples::SaxpyBlock block(kA, none.data(), none.data(), 1);
  const std::optional<SourceView> section = findSourceSection(block.sourceText(), "spirv", false, false);
  if (!section) return {};
  const std::string_view header = headerLine(*section);
  const size_t count = std::stoul(std::string(header.substr(header.find("spirv=") + 6)));
  const size_t start = (header.size() + 1 + 3) / 4 * 4;
  std::vector<uint32_t> words(count);
  if (start + count * 4 > section->size()) return {};
  std::memcpy(words.data(), section->data() + start, count * 4);
  return words;
}

// A text with one SPIR-V section of these words, whose header claims
// `claimedWords`; kept for the life of the process, 4-byte aligned.
SourceView spirvText(const std::vector<uint32_t>& words, size_t claimedWords) {
  static std::deque<std::string> kept;
  std::string text = "// par spirv=" + std::to_string(claimedWords) +
                     std::string(examples::SaxpyBlock::kHeaderTokens);
  text.push_back('\0');
  while (text.size() % 4 != 0) text.push_back('\0');
  text.append(reinterpret_cast<const char*>(words.data()), words.size() * 4);
  kept.push_back(std::move(text));
  return kept.back();
}

class HostileSaxpy : public examples::SaxpyBlock {
 public:
  HostileSaxpy(Saxpy& s, SourceView text)
      : SaxpyBlock(kA, s.x.data(), s.y.data(), kItems), text_(text) {}
  SourceView sourceText() const override { return text_; }

 private:
  SourceView text_;
};

TEST(EndToEndSpirv, HostileModulesAtHoldsAreDeclinedAndOtdServesOn) {
  const std::vector<uint32_t> words = saxpyWords();
  ASSERT_GT(words.size(), 40u);
  std::vector<uint32_t> flipped = words;
  for (size_t i = 5; i < flipped.size(); i += 7) flipped[i] ^= 0x5a5a5a5au;
  const std::vector<uint32_t> cut(words.begin(), words.begin() + 20);
  // A sound module but for one capability the device never enabled (raw
  // device addresses, PhysicalStorageBufferAddresses).
  std::vector<uint32_t> addresses = words;
  addresses.insert(addresses.begin() + 5, {(2u << 16) | 17, 5347});
  struct Hostile {
    const char* name;
    SourceView text;
    bool declined = false;  // answered TAKEN 0, not only never taken
  };
  const Hostile hostile[] = {
      {"a module cut short", spirvText(cut, cut.size())},
      {"flipped words", spirvText(flipped, flipped.size())},
      {"a word count past the text", spirvText(words, words.size() + 1000)},
      {"a capability the device was not set up for", spirvText(addresses, addresses.size()), true},
  };

  OtdProcess otd({});
  ASSERT_TRUE(otd.start()) << otd.output();
  for (const Hostile& h : hostile) {
    SCOPED_TRACE(h.name);
    Saxpy s;
    HostileSaxpy block(s, h.text);
    OfferedBlock offered(block, kItems);
    std::optional<ProgramLinks> links = ProgramLinks::open(otd.port());
    ASSERT_TRUE(links) << otd.output();
    ASSERT_TRUE(offered.valid());
    ASSERT_TRUE(links->control->send(FrameKind::Holds, offered.holds()));
    // Declined, or the link ended with its line: never taken.
    std::optional<Bytes> refused = links->expect(FrameKind::Answer, 60000);
    EXPECT_TRUE(refused || !h.declined);
    if (refused) {
      EXPECT_EQ(readAnswer(*refused).taken, 0);
    }
    links.reset();
    // otd is alive and takes a sound block.
    Saxpy sound;
    std::optional<ProgramLinks> next = ProgramLinks::open(otd.port());
    ASSERT_TRUE(next) << otd.output();
    ASSERT_TRUE(next->control->send(FrameKind::Holds, sound.offered.holds()));
    std::optional<Bytes> answer = next->expect(FrameKind::Answer, 60000);
    ASSERT_TRUE(answer) << otd.output();
    EXPECT_EQ(readAnswer(*answer).taken, 1);
  }
}


// --- Kernel tables: texts past every table's size, through one otd.

constexpr int64_t kSmallItems = 4096;  // one tile of the Vulkan worker's floor

// The saxpy text with a note in its PTX section (which lavapipe never runs)
// and one more token in its SPIR-V header: distinct notes make distinct
// texts of one Vulkan kernel, distinct tokens distinct kernels.
std::string saxpyVariant(const std::string& ptxNote, const std::string& spirvToken) {
  std::vector<float> none(1);
  examples::SaxpyBlock block(kA, none.data(), none.data(), 1);
  const SourceView original = block.sourceText();
  std::string text(original.substr(0, original.find('\0')));
  text += "// " + ptxNote + "\n";
  text.push_back('\0');
  while (text.size() % 4 != 0) text.push_back('\0');
  const std::vector<uint32_t> words = saxpyWords();
  text += "// par spirv=" + std::to_string(words.size()) +
          std::string(examples::SaxpyBlock::kHeaderTokens) + spirvToken;
  text.push_back('\0');
  while (text.size() % 4 != 0) text.push_back('\0');
  text.append(reinterpret_cast<const char*>(words.data()), words.size() * 4);
  return text;
}

// saxpy's arrays of kSmallItems items, made before the block that points
// at them.
struct SmallArrays {
  std::vector<float> x = std::vector<float>(kSmallItems);
  std::vector<float> y = std::vector<float>(kSmallItems);
};

// saxpy over kSmallItems items with a given text.
struct SmallSaxpy : SmallArrays, examples::SaxpyBlock {
  explicit SmallSaxpy(SourceView text) : SaxpyBlock(kA, x.data(), y.data(), kSmallItems), text_(text) {
    for (int64_t i = 0; i < kSmallItems; ++i) {
      x[i] = static_cast<float>(i % 101);
      y[i] = static_cast<float>(i % 3);
    }
  }
  SourceView sourceText() const override { return text_; }
  bool right() const {
    for (int64_t i = 0; i < kSmallItems; ++i) {
      if (y[i] != kA * static_cast<float>(i % 101) + static_cast<float>(i % 3)) return false;
    }
    return true;
  }

 private:
  SourceView text_;
};

// HOLDS, PREPARE, one TILE and FINISH of the text on the links, as a
// program runs a block; its TAKEN at HOLDS (then at PREPARE), and whether
// its result came back right.
struct SmallRun {
  int holds = -1;
  int prepare = -1;
  bool right = false;
};

SmallRun runSmall(ProgramLinks& links, SourceView text) {
  SmallRun run;
  SmallSaxpy block(text);
  OfferedBlock offered(block, kSmallItems);
  if (!offered.valid() || !links.control->send(FrameKind::Holds, offered.holds())) return run;
  std::optional<Bytes> answer = links.expect(FrameKind::Answer, 60000);
  if (!answer) return run;
  run.holds = readAnswer(*answer).taken;
  if (run.holds != 1) return run;
  run.prepare = testing::prepareBlock(links, offered, kSmallItems).value_or(255);
  if (run.prepare != 1 ||
      !links.control->send(FrameKind::Tile, offered.tile(0, 0, kSmallItems))) {
    return run;
  }
  std::optional<Bytes> done = links.nextDone(60000);
  run.right = done && readDone(*done).refused == 0 && readDone(*done).miss == 0 &&
              offered.applyResult(*done) && block.right();
  links.control->send(FrameKind::Finish);
  return run;
}

// saxpy whose versions leave y's footprint out, as a kernel that writes
// anywhere in y would: y is written whole, and no tile's DONE would bring
// it back, though lavapipe's worker would run the block on otd's copy of
// y. otd declines it at a PREPARE that came without a HOLDS, at HOLDS, and
// at a PREPARE after that HOLDS, each with its line, and takes the plain
// block after them.
TEST(EndToEndWholeWrite, ABlockWritingAnArrayWholeIsDeclinedAtPrepareAndHolds) {
  ASSERT_FALSE(OtdProcess::lavapipeManifest().empty()) << "mesa-vulkan-drivers is missing";
  OtdProcess otd({});
  ASSERT_TRUE(otd.start()) << otd.output();
  // Over kItems, so that otd's copy of y is an allocation of its own,
  // which lavapipe's worker imports.
  Saxpy arrays;
  HostileSaxpy block(arrays, examples::withTokenBlanked(saxpyVariant("y written whole", ""),
                                                        " fp=1:1:0:1"));
  OfferedBlock offered(block, kItems);
  ASSERT_TRUE(offered.valid());
  ASSERT_FALSE(offered.layout().arrayHasFootprint[1] || offered.layout().arrayReadOnly[1]);
  std::optional<ProgramLinks> links = ProgramLinks::open(otd.port());
  ASSERT_TRUE(links) << otd.output();

  EXPECT_EQ(testing::prepareBlock(*links, offered, kTile), std::optional<uint8_t>(0))
      << "without a HOLDS\n" << otd.output();
  ASSERT_TRUE(links->control->send(FrameKind::Holds, offered.holds()));
  std::optional<Bytes> answer = links->expect(FrameKind::Answer, 60000);
  ASSERT_TRUE(answer) << otd.output();
  EXPECT_EQ(readAnswer(*answer).taken, 0) << "at HOLDS";
  EXPECT_EQ(testing::prepareBlock(*links, offered, kTile), std::optional<uint8_t>(0))
      << "after the HOLDS";
  EXPECT_TRUE(otd.waitForOutput(
      "otd: saxpy: declined, it writes an array whole, which no result brings back", 20000))
      << otd.output();
  EXPECT_TRUE(otd.waitForOutput(
      "otd: saxpy declined (it writes an array whole, which no result brings back)", 20000))
      << otd.output();
  EXPECT_EQ(otd.output().find("otd: saxpy taken"), std::string::npos) << otd.output();

  const SmallRun run = runSmall(*links, examples::keepSourceText(saxpyVariant("plain", "")));
  EXPECT_TRUE(run.holds == 1 && run.prepare == 1 && run.right) << otd.output();
}

// Three times the Vulkan kernel table's size in distinct kernels on one
// link, then texts of several links padded past the kernel-source store's
// budget, then junk kernels that cannot be built: every real one runs right
// (or, past the store, is taken), and a new kernel still runs after each.
// Before, the 65th kernel, the padded texts past a link's share of the
// store and those after a full table of failed builds were each declined
// until otd restarted.
TEST(EndToEndKernelTables, TextsPastEveryTableStillRun) {
  ASSERT_FALSE(OtdProcess::lavapipeManifest().empty()) << "mesa-vulkan-drivers is missing";
  constexpr int kStoreMb = 32;
  OtdProcess otd({.environment = {{"OTD_TEST_SOURCE_STORE_MB", std::to_string(kStoreMb)}}});
  ASSERT_TRUE(otd.start()) << otd.output();
  int serial = 0;
  auto newKernel = [&] { return saxpyVariant("plain", " n" + std::to_string(serial++)); };
  {
    std::optional<ProgramLinks> links = ProgramLinks::open(otd.port());
    ASSERT_TRUE(links) << otd.output();
    for (int i = 0; i < 3 * 64; ++i) {
      const SmallRun run = runSmall(*links, newKernel());
      ASSERT_EQ(run.holds, 1) << "kernel " << i << "\n" << otd.output();
      ASSERT_EQ(run.prepare, 1) << "kernel " << i;
      ASSERT_TRUE(run.right) << "kernel " << i;
    }
  }

  // 5 links x 12 texts of 1 MiB: 60 MiB, past the store's 32 MiB.
  constexpr int kLinks = 5;
  constexpr int kTextsALink = 12;
  const std::string pad(1 << 20, 'p');
  std::vector<ProgramLinks> padded;
  for (int l = 0; l < kLinks; ++l) {
    std::optional<ProgramLinks> links = ProgramLinks::open(otd.port());
    ASSERT_TRUE(links) << otd.output();
    padded.push_back(std::move(*links));
  }
  for (int t = 0; t < kTextsALink; ++t) {
    for (int l = 0; l < kLinks; ++l) {
      const std::string text = saxpyVariant(std::to_string(l) + ":" + std::to_string(t) + pad, "");
      SmallSaxpy block(text);
      OfferedBlock offered(block, kSmallItems);
      ASSERT_TRUE(padded[l].control->send(FrameKind::Holds, offered.holds()));
      std::optional<Bytes> answer = padded[l].expect(FrameKind::Answer, 60000);
      ASSERT_TRUE(answer) << otd.output();
      ASSERT_EQ(readAnswer(*answer).taken, 1) << "link " << l << ", text " << t << "\n" << otd.output();
    }
  }
  {
    const SmallRun run = runSmall(padded[0], newKernel());
    EXPECT_TRUE(run.holds == 1 && run.prepare == 1 && run.right) << otd.output();
  }
  padded.clear();

  // Junk: kernels whose header counts more words than the text holds, each
  // distinct, past the kernel table's size (each took an entry before).
  const std::vector<uint32_t> words = saxpyWords();
  std::optional<ProgramLinks> links = ProgramLinks::open(otd.port());
  ASSERT_TRUE(links) << otd.output();
  for (int i = 0; i < 80; ++i) {
    std::string text = "// par spirv=" + std::to_string(words.size() + 1000) +
                       std::string(examples::SaxpyBlock::kHeaderTokens) + " junk" + std::to_string(i);
    text.push_back('\0');
    while (text.size() % 4 != 0) text.push_back('\0');
    text.append(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    SmallSaxpy block(examples::keepSourceText(text));
    OfferedBlock offered(block, kSmallItems);
    ASSERT_TRUE(links->control->send(FrameKind::Holds, offered.holds()));
    std::optional<Bytes> answer = links->expect(FrameKind::Answer, 60000);
    ASSERT_TRUE(answer) << otd.output();
    EXPECT_EQ(readAnswer(*answer).taken, 0);
  }
  const SmallRun run = runSmall(*links, newKernel());
  EXPECT_TRUE(run.holds == 1 && run.prepare == 1 && run.right) << otd.output();
  const SmallRun first = runSmall(*links, saxpyVariant("plain", " n0"));
  EXPECT_TRUE(first.holds == 1 && first.prepare == 1 && first.right) << "the first kernel, built again";
}

}  // namespace
}  // namespace ot::otd_end_to_end_test
