// ParCudaWorker's creation, small operations, kernel cache and refusals, on
// the fake driver.
#include "gpu/cuda/cuda_worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gpu/cuda/tests/cuda_worker_fixture.h"
#include "par/examples/source_builder.h"
#include "runtime/base/content_hash.h"
#include "runtime/testing/colliding_text.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/case_name.h"

namespace ot {
namespace {

using testing::CudaWorkerTest;
using testing::TestArray;
using testing::TestBlock;
using testing::testPtx;

// The layout tokens shared by most "mark" sections here; offsets 24 and 32 are where MarkBlock's
// constructor stores x's and y's pointers, and the offer rows below each change one token of this
// string.
constexpr std::string_view kMarkTokens =
    " size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1 byval";

// A block of n items over x (read only) and y (written), run by "mark".
struct MarkBlock {
  // x starts at 1.0 and y at 0.0, so a run that writes 7 to every item can be told apart from one
  // that never ran. Each array is n floats, so n * 4 bytes. The default text is a fresh "mark"
  // section with a 48-byte record, matching the TestBlock size.
  explicit MarkBlock(int64_t n, SourceView text = testPtx(kMarkTokens, "mark", 48, 2))
      : x(static_cast<size_t>(n), 1.0f), y(static_cast<size_t>(n), 0.0f), block(48, text) {
    // Array 0 is x and array 1 is y, both n * 4 bytes; only their first flag differs, matching x
    // being read and y written.
    block.arrays[0] = TestArray{n * 4, true, false};
    block.arrays[1] = TestArray{n * 4, false, false};
    // The host pointers go into the 48-byte record at offsets 24 and 32, the same offsets the buf
    // tokens name, so the layout finds them there.
    block.put(24, x.data());
    block.put(32, y.data());
  }
  // The section comes from the worker's own pickSource, so a worker that finds no section yields
  // nullopt rather than a layout; otherwise both ranges passed to buildLayout run from 0 to n.
  std::optional<ParLayout> layout(ParWorker& worker, int64_t n) {
    std::optional<SourceView> section = worker.pickSource(block.sourceText());
    if (!section) return std::nullopt;
    return buildLayout(block, *section, 0, n, 0, n);
  }
  std::vector<float> x;
  std::vector<float> y;
  TestBlock block;
};

// The worker's failedCount, from its describe text.
unsigned failedCount(const ParCudaWorker& worker) {
  // Reads the first four numbers of describe; "<ParCudaWorker>(0, 20, 0, 0, 1, ...)" gives device
  // 0, 20 multiprocessors, 0 kernels and 0 failed.
  int device, multiprocessors;
  unsigned kernels, failed;
  std::sscanf(worker.describe().c_str(), "<ParCudaWorker>(%d, %d, %u, %u", &device,
              &multiprocessors, &kernels, &failed);
  return failed;
}

// Names in the order addCudaWorkers appended the workers, so the tests below check order as well
// as membership.
std::vector<std::string> workerNames(const std::vector<std::shared_ptr<ParWorker>>& workers) {
  std::vector<std::string> names;
  for (const auto& w : workers) names.push_back(w->name());
  return names;
}

// --- Devices

TEST_F(CudaWorkerTest, OneWorkerPerDeviceEachWithItsOwnContext) {
  // Counted before adding, so the check is relative to any contexts the fixture already made.
  const int contexts = fake.contextCount();
  std::vector<std::shared_ptr<ParWorker>> workers;
  addCudaWorkers(workers);
  EXPECT_EQ(workerNames(workers),
            (std::vector<std::string>{"cuda:Fake GPU Zero", "cuda:Fake GPU One"}));
  // Two workers, two new contexts: each worker makes exactly one.
  EXPECT_EQ(fake.contextCount(), contexts + 2);
  // The binding's context is current again on the calling thread.
  EXPECT_EQ(fake.currentContext(), cudaBinding().context);
  // Device 0's worker made a context of its own.
  uint64_t total = 0;
  // deviceMemory switches to the worker's own context, which is why the current context stops
  // being the binding's after this call.
  uint64_t free = 0;
  workers[0]->deviceMemory(total, free);
  EXPECT_NE(fake.currentContext(), cudaBinding().context);
  EXPECT_EQ(fake.contextDevice(fake.currentContext()), 0);
  // Device 0 reports 8 GiB (8 << 30 = 8589934592 bytes) in total, and some free memory no greater
  // than 6 GiB.
  EXPECT_EQ(total, uint64_t{8} << 30);
  EXPECT_GT(free, 0u);
  EXPECT_LE(free, uint64_t{6} << 30);
  // Asking device 1 makes its context current in turn, so each call switches to its own worker's
  // context.
  workers[1]->deviceMemory(total, free);
  EXPECT_EQ(fake.contextDevice(fake.currentContext()), 1);
  EXPECT_EQ(total, uint64_t{4} << 30);
}

// listed is the value put in OT_PAR_CUDA_DEVICES; workers holds the expected names in order.
struct DevicesCase {
  const char* name;
  const char* listed;
  std::vector<std::string> workers;
};

class CudaDevicesTest : public CudaWorkerTest, public ::testing::WithParamInterface<DevicesCase> {};

TEST_P(CudaDevicesTest, ListedDevicesInAscendingOrder) {
  // Overwrite is 1, so each row replaces whatever value the variable held before.
  setenv("OT_PAR_CUDA_DEVICES", GetParam().listed, 1);
  std::vector<std::shared_ptr<ParWorker>> workers;
  addCudaWorkers(workers);
  EXPECT_EQ(workerNames(workers), GetParam().workers);
}

const std::string kZero = "cuda:Fake GPU Zero";
const std::string kOne = "cuda:Fake GPU One";

// An empty list gives every device; "1" and "-1" both give device 1 alone; "1,0" still yields Zero
// before One; a lone comma and a device beyond the fake's two give no workers.
INSTANTIATE_TEST_SUITE_P(Lists, CudaDevicesTest,
                         ::testing::Values(DevicesCase{"unset", "", {kZero, kOne}},
                                           DevicesCase{"one", "1", {kOne}},
                                           DevicesCase{"minus one", "-1", {kOne}},
                                           DevicesCase{"reversed", "1,0", {kZero, kOne}},
                                           DevicesCase{"lone comma", ",", {}},
                                           DevicesCase{"beyond the count", "5", {}}),
                         ot::testing::RowName());

// Both entries are tried in turn; whichever fails, only device 0's worker is dropped and device
// 1's is still made.
TEST_F(CudaWorkerTest, AFailingStreamOrEventSkipsOnlyItsDevice) {
  for (const char* entry : {"cuStreamCreate", "cuEventCreate"}) {
    fake.fail(entry, 3, 2);  // the third call: device 0's, after its first streams
    std::vector<std::shared_ptr<ParWorker>> workers;
    addCudaWorkers(workers);
    EXPECT_EQ(workerNames(workers), (std::vector<std::string>{kOne})) << entry;
  }
}

// With OT_PAR_REPORT set, addCudaWorkers prints one line per worker; device 1 shows 0
// multiprocessors, the same unknown count that gives it the 4096 tile floor in the next test.
TEST_F(CudaWorkerTest, ReportsEachWorkerWhenAsked) {
  setenv("OT_PAR_REPORT", "1", 1);
  ot::testing::CaptureStdout capture;
  std::vector<std::shared_ptr<ParWorker>> workers;
  addCudaWorkers(workers);
  EXPECT_EQ(capture.finish(),
            "par: CUDA worker 0 is cuda:Fake GPU Zero, 20 multiprocessors\n"
            "par: CUDA worker 1 is cuda:Fake GPU One, 0 multiprocessors\n");
}

// The fixture's worker is device 0's, with 20 multiprocessors.
TEST_F(CudaWorkerTest, AnswersAsAGpuWorker) {
  EXPECT_EQ(worker->name(), kZero);
  EXPECT_EQ(worker->depth(), 3);
  EXPECT_TRUE(worker->isGpu());
  EXPECT_FALSE(worker->isLost());
  EXPECT_TRUE(worker->isUsable(0));
  // With 20 multiprocessors the floor is 20 * 256 = 5120 items; with the count unknown it falls
  // back to 4096.
  EXPECT_EQ(worker->tileFloor(), 20 * 256);
  EXPECT_EQ(ParCudaWorker::open(1)->tileFloor(), 4096);  // multiprocessors unknown
  // Fresh worker: device 0, 20 multiprocessors, no kernels loaded and no refused sections
  // remembered.
  EXPECT_EQ(worker->describe(), "<ParCudaWorker>(0, 20, 0, 0, 1, 0, 0, 0, 0, 0, 0)");
  EXPECT_EQ(worker->pollTile(), nullptr);
  EXPECT_TRUE(worker->takeOrphanTiles().empty());
  worker->drain();  // nothing in flight: returns at once
  // A tile this worker never issued: waitTile answers false rather than waiting.
  ParTile stranger(0, 0, 10);
  EXPECT_FALSE(worker->waitTile(stranger));
}

// The cap is an 8 MiB budget divided by the bytes each item moves.
TEST_F(CudaWorkerTest, TileItemCapIsTheTileBudgetOverBytesPerItem) {
  MarkBlock mark(1000);
  TestBlock wide(
      48, testPtx(" size=48 buf=24:0:16 buf=32:1:8 fp=0:1:0:1 fp=1:1:0:1 byval", "mark", 48, 2));
  wide.arrays[0] = TestArray{16000, true, false};
  wide.arrays[1] = TestArray{8000, false, false};
  std::optional<ParLayout> layout = buildLayout(wide, wide.sourceText(), 0, 1000, 0, 1000);
  ASSERT_TRUE(layout);
  // 16 + 8 + 8 = 32 bytes per item, so 8388608 / 32 = 262144 items.
  EXPECT_EQ(worker->tileItemCap(*layout), 8 * 1048576 / 32);  // 16 up + 8 up and down
  // This section has a buf token but no fp token, so no array is sliced per item and the cap is 0.
  TestBlock none(48, testPtx(" size=48 buf=24:0:4 byval", "mark", 48, 1));
  none.arrays[0] = TestArray{4000, true, false};
  layout = buildLayout(none, none.sourceText(), 0, 1000, 0, 1000);
  ASSERT_TRUE(layout);
  EXPECT_EQ(worker->tileItemCap(*layout), 0);  // nothing moves per item
}

// --- Kernels

TEST_F(CudaWorkerTest, EachSectionLoadsOnceWhateverAsks) {
  // Two offers and a prepare of one block must share a single module load and a single function
  // lookup.
  MarkBlock mark(1000);
  std::optional<ParLayout> layout = mark.layout(*worker, 1000);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(worker->takesBlock(mark.block, mark.block.sourceText(), &*layout));
  EXPECT_TRUE(worker->takesBlock(mark.block, mark.block.sourceText(), &*layout));
  ASSERT_TRUE(worker->prepareBlock(mark.block, mark.block.sourceText(), &*layout, 100));
  // The block is ended before counting, so the load counts cover the whole block's life.
  worker->endBlock();
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), 1u);
  EXPECT_EQ(fake.calls("cuModuleGetFunction"), 1u);
}

// Runs one block of `text` over 1000 items, one tile; true when every item
// came out `expected` ("mark" writes 7).
bool runsRight(ParCudaWorker& worker, SourceView text, float expected = 7.0f) {
  // The block is prepared for 1000-item tiles, so the single tile 0..1000 covers every item.
  // endBlock is reached whether or not the tile ran, and y is checked only after it.
  MarkBlock mark(1000, text);
  std::optional<ParLayout> layout = mark.layout(worker, 1000);
  if (!layout || !worker.takesBlock(mark.block, text, &*layout) ||
      !worker.prepareBlock(mark.block, text, &*layout, 1000)) {
    return false;
  }
  auto tile = std::make_shared<ParTile>(0, 0, 1000);
  // pollTile is called only when issueTile succeeded, and must hand back the same tile that was
  // issued.
  const bool ran = worker.issueTile(tile, mark.block, text, &*layout) && worker.pollTile() == tile;
  worker.endBlock();
  return ran &&
         std::all_of(mark.y.begin(), mark.y.end(), [&](float v) { return v == expected; });
}

// Modules are found by the section's bytes: the same text at another
// address loads nothing more.
TEST_F(CudaWorkerTest, ASectionsBytesAnywhereFindItsModule) {
  // The note "one" makes this section's bytes differ from every other section in the test.
  SourceView text = testPtx(kMarkTokens, "mark", 48, 2, "one");
  ASSERT_NE(worker->loadCudaKernel(text), nullptr);
  // keepSourceText stores a copy of just the section's own sourceTextLength bytes; the assert
  // checks it really lives at another address.
  SourceView copy = examples::keepSourceText(std::string(text.substr(0, sourceTextLength(text))));
  ASSERT_NE(copy.data(), text.data());
  // Both views find the same kernel, and neither lookup adds a load.
  EXPECT_EQ(worker->loadCudaKernel(copy), worker->loadCudaKernel(text));
  EXPECT_TRUE(runsRight(*worker, copy));
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), 1u);
  // A different note means different bytes, so this costs a second load.
  EXPECT_NE(worker->loadCudaKernel(testPtx(kMarkTokens, "mark", 48, 2, "two")), nullptr);
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), 2u);
}

// Two sections of one content hash, "mark" and "nine" (the second's note
// rewritten to collide), are two modules: each block runs its own kernel.
TEST_F(CudaWorkerTest, SectionsOfOneHashRunTheirOwnKernels) {
  // The note is long enough that a whole 16-byte block lies inside it after its first byte.
  const std::string note = "a note that holds a whole block of the hash: ................";
  const SourceView marks = testPtx(kMarkTokens, "mark", 48, 2, note);
  const SourceView nines = testPtx(kMarkTokens, "nine", 48, 2, note);
  // The key is every byte up to and including the first NUL.
  const size_t key = marks.find('\0') + 1;  // what the driver reads, and the modules' key
  // "mark" and "nine" have the same length, so both sections put their first NUL at the same
  // offset.
  ASSERT_EQ(nines.find('\0') + 1, key);
  // The first whole block after the note's first byte.
  const size_t at = marks.find(note);
  // The first 16-byte block starting after at; with at = 37, (37 + 16) / 16 = 3, the block
  // starting at byte 48.
  const size_t block = (at + 16) / 16;
  // The chosen block must end inside the note, so rewriting it touches only note text.
  ASSERT_LE((block + 1) * 16, at + note.size());
  // The rewritten block must hold no NUL and no line end: the note's first
  // byte tried until it does not.
  std::string colliding;
  bool found = false;
  // Each letter changes the input to collidingText and so changes the rewritten block; the loop
  // stops at the first letter that gives a usable block.
  for (char first = 'a'; first <= 'z' && !found; ++first) {
    // The nine section's key bytes, with the note's first byte replaced by the letter being tried.
    std::string other(nines.substr(0, key));
    other[at] = first;
    colliding = testing::collidingText(marks.substr(0, key), other, block);
    const std::string_view rewritten = std::string_view(colliding).substr(16 * block, 16);
    found = rewritten.find('\0') == std::string_view::npos &&
            rewritten.find('\n') == std::string_view::npos;
  }
  ASSERT_TRUE(found) << "no first letter gave a block free of NUL and line end";
  // Same content hash as marks' key bytes, though the bytes themselves differ.
  ASSERT_EQ(contentHash(colliding.data(), key), contentHash(marks.data(), key));
  ASSERT_NE(colliding, marks.substr(0, key));
  // The rest of the nine section after the key is appended, making a whole section again.
  const SourceView collidingNines = examples::keepSourceText(
      colliding + std::string(nines.substr(key, sourceTextLength(nines) - key)));

  // Running marks again after nines shows the second module did not replace the first under the
  // shared hash: a mix-up would write 9 where 7 is expected. Two loads in total, one per section.
  EXPECT_TRUE(runsRight(*worker, marks, 7.0f));
  EXPECT_TRUE(runsRight(*worker, collidingNines, 9.0f));
  EXPECT_TRUE(runsRight(*worker, marks, 7.0f));
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), 2u);
}

// A thousand distinct sections, each in a block of its own: the worker
// holds at most its cache's modules, the least recently used one unloaded
// for each new one, and every block runs right.
TEST_F(CudaWorkerTest, AChurnOfSectionsKeepsTheModulesBoundedAndEveryBlockRight) {
  // Each text gets its own note, so no two of the thousand share bytes.
  constexpr int kTexts = 1000;
  // Modules still held: every load minus every unload.
  auto liveModules = [&] {
    return fake.calls("cuModuleLoadDataEx") - fake.calls("cuModuleUnload");
  };
  std::vector<SourceView> texts;
  for (int i = 0; i < kTexts; ++i) {
    texts.push_back(testPtx(kMarkTokens, "mark", 48, 2, "text " + std::to_string(i)));
  }
  int wrong = 0;
  uint64_t peak = 0;
  for (int i = 0; i < kTexts; ++i) {
    wrong += runsRight(*worker, texts[i]) ? 0 : 1;
    // Sampled after every block, so a momentary excess would show in peak.
    peak = std::max(peak, liveModules());
  }
  EXPECT_EQ(wrong, 0);
  // The count climbs to the cache's size and never past it.
  EXPECT_EQ(peak, uint64_t{kCudaKernelCacheEntries});
  EXPECT_EQ(worker->moduleCount(), size_t{kCudaKernelCacheEntries});
  // Each text was loaded exactly once, as none repeats in the first pass.
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), uint64_t{kTexts});
  // The most recently used text is still cached.
  EXPECT_TRUE(runsRight(*worker, texts[kTexts - 1]));
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), uint64_t{kTexts}) << "the latest is still loaded";
  // Text 0 was evicted long ago, so it loads again; another module is unloaded for it, and the
  // live count stays at the cache's size.
  EXPECT_TRUE(runsRight(*worker, texts[0]));
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), uint64_t{kTexts} + 1) << "the first went";
  EXPECT_EQ(liveModules(), uint64_t{kCudaKernelCacheEntries});
}

// A daemon asks its workers about the next blocks (takesBlock) while one
// runs: however many other sections they load, the running block's module
// stays loaded.
TEST_F(CudaWorkerTest, OffersWhileABlockRunsKeepItsModule) {
  // Prepared for 500-item tiles: the first tile is 0..500, the second 500..1000.
  SourceView running = testPtx(kMarkTokens, "mark", 48, 2, "running");
  MarkBlock mark(1000, running);
  std::optional<ParLayout> layout = mark.layout(*worker, 1000);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(worker->prepareBlock(mark.block, running, &*layout, 500));
  auto first = std::make_shared<ParTile>(0, 0, 500);
  ASSERT_TRUE(worker->issueTile(first, mark.block, running, &*layout));
  ASSERT_EQ(worker->pollTile(), first);
  // Twice the cache's size in new sections, enough to push the running block's module out of a
  // plain least-recently-used cache.
  for (int i = 0; i < 2 * static_cast<int>(kCudaKernelCacheEntries); ++i) {
    SourceView other = testPtx(kMarkTokens, "mark", 48, 2, "offer " + std::to_string(i));
    MarkBlock next(1000, other);
    std::optional<ParLayout> nextLayout = next.layout(*worker, 1000);
    ASSERT_TRUE(nextLayout);
    EXPECT_TRUE(worker->takesBlock(next.block, other, &*nextLayout));
  }
  // Loads counted after the offers: the second tile and the final lookup must add none.
  const uint64_t loads = fake.calls("cuModuleLoadDataEx");
  auto second = std::make_shared<ParTile>(1, 500, 1000);
  ASSERT_TRUE(worker->issueTile(second, mark.block, running, &*layout));
  ASSERT_EQ(worker->pollTile(), second);
  EXPECT_FALSE(worker->isLost());
  worker->endBlock();
  // y[0] and y[999] fall in the first and second tiles respectively.
  EXPECT_EQ(mark.y[0], 7.0f);
  EXPECT_EQ(mark.y[999], 7.0f);
  EXPECT_NE(worker->loadCudaKernel(running), nullptr);
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), loads) << "the running block's module stayed";
  EXPECT_EQ(worker->moduleCount(), size_t{kCudaKernelCacheEntries});
}

// The PTX part of a section, with its marker line.
SourceView ptxText(std::string_view tokens, std::string_view code) {
  // Unlike testPtx, the code goes in exactly as given, so a row can leave out lines a loadable
  // kernel needs.
  return examples::SourceBuilder()
      .textSection(std::string("// par ptx") + std::string(tokens), code)
      .build();
}

// A par_kernel entry with no "fake-kernel" line naming a host function.
const char* const kEntry =
    ".visible .entry par_kernel(.param .align 8 .b8 p0[48], .param .align 8 .b8 p1[24], "
    ".param .u64 p2, .param .u64 p3)\n";

// recordBytes resizes the block's record; remembered is the failedCount expected after the offers;
// loads is the cuModuleLoadDataEx count expected when the section is refused.
struct OfferCase {
  const char* name;
  std::function<SourceView()> text;
  size_t recordBytes = 48;
  bool takes = false;
  unsigned remembered = 0;  // refused sections the worker keeps
  uint64_t loads = 0;       // module loads the offers cost
};

// Rows built this way expect no module load and nothing remembered when refused, since the refusal
// comes from the tokens.
OfferCase offer(const char* name, std::string tokens, bool takes = false) {
  return {name, [tokens] { return testPtx(tokens, "mark", 48, 2); }, 48, takes};
}

// These rows reach the driver: by default one load, with the refusal remembered once.
OfferCase notLoading(const char* name, std::function<SourceView()> text, uint64_t loads = 1) {
  return {name, std::move(text), 48, false, 1, loads};
}

class CudaOfferTest : public CudaWorkerTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(CudaOfferTest, TakesOnlyWhatTheAsyncPathRuns) {
  const OfferCase& c = GetParam();
  // Resizing the record lets a row make it shorter than the size=48 token declares.
  MarkBlock mark(1000, c.text());
  mark.block.args.resize(c.recordBytes);
  std::optional<SourceView> section = worker->pickSource(mark.block.sourceText());
  // The driver's own layout, from the same section, when it can build one.
  ParLayout layout;
  // When no section is picked, or no layout can be built, a default layout is kept; items and
  // rangeHi are set either way, so takesBlock still sees a range of 1000.
  if (section) layout = buildLayout(mark.block, *section, 0, 1000, 0, 1000).value_or(layout);
  layout.items = 1000;
  layout.rangeHi = 1000;
  // Offered twice: a remembered refusal must refuse again without a second load, and remembered
  // stays at 1, not 2.
  for (int offers = 0; offers < 2; ++offers) {
    EXPECT_EQ(worker->takesBlock(mark.block, mark.block.sourceText(), &layout), c.takes);
  }
  EXPECT_EQ(failedCount(*worker), c.remembered);
  if (!c.takes) {
    EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), c.loads);
  }
  // Offers never launch anything, taken or not.
  EXPECT_EQ(fake.launchCount(), 0);
}

// Rows: one taken section, then refusals from a missing PTX part, from tokens, from a short
// record, from kernel code the driver cannot use, and from text with no NUL.
INSTANTIATE_TEST_SUITE_P(
    Offers, CudaOfferTest,
    ::testing::Values(
        offer("taken", std::string(kMarkTokens), true),
        OfferCase{"no PTX section",
                  [] {
                    const uint32_t words[] = {0x07230203u, 0, 0};
                    return examples::SourceBuilder()
                        .spirvSection("// par", std::string(kMarkTokens), words)
                        .build();
                  }},
        offer("without byval", " size=48 buf=24:0:4 buf=32:1:4 fp=0:1:0:1 fp=1:1:0:1"),
        offer("stride zero", " size=48 buf=24:0:4 buf=32:1:4 fp=1:0:0:1 byval"),
        offer("negative stride", " size=48 buf=24:0:4 buf=32:1:4 fp=1:-1:0:1 byval"),
        offer("footprint ends before it begins", " size=48 buf=24:0:4 buf=32:1:4 fp=1:1:1:0 byval"),
        offer("a write that is not sliced", " size=48 buf=24:0:4 buf=32:1:4 byval"),
        OfferCase{"record shorter than its size",
                  [] { return testPtx(kMarkTokens, "mark", 48, 2); }, 40},
        offer("pointer outside the record", " size=48 buf=44:0:4 buf=32:1:4 fp=1:1:0:1 byval"),
        notLoading("no marker line", [] { return ptxText(kMarkTokens, kEntry); }),
        notLoading("no par_kernel entry",
                   [] {
                     // The host function line is present, but the entry is named other rather than
                     // par_kernel.
                     return ptxText(kMarkTokens,
                                    "// fake-kernel: mark\n.visible .entry other(.param .u64 p)\n");
                   }),
        notLoading("unregistered host function",
                   [] { return testPtx(kMarkTokens, "nobody", 48, 2); }),
        // Nothing reaches the driver, so nothing needs remembering.
        OfferCase{"no NUL inside the text",
                  [] {
                    // Cut just before the first NUL, so the text holds no terminator at all.
                    SourceView whole = testPtx(kMarkTokens, "mark", 48, 2);
                    return whole.substr(0, whole.find('\0'));
                  },
                  48, false, 0, 0}),
    ot::testing::RowName());

// "nobody" names no registered host function, so the first offer loads the module and is refused.
TEST_F(CudaWorkerTest, ARefusedKernelIsNeverTriedAgain) {
  MarkBlock mark(1000, testPtx(kMarkTokens, "nobody", 48, 2));
  std::optional<ParLayout> layout = mark.layout(*worker, 1000);
  ASSERT_TRUE(layout);
  EXPECT_FALSE(worker->takesBlock(mark.block, mark.block.sourceText(), &*layout));
  const uint64_t switches = fake.calls("cuCtxSetCurrent");
  // The second refusal comes from the remembered failure, before any context switch.
  EXPECT_FALSE(worker->takesBlock(mark.block, mark.block.sourceText(), &*layout));
  EXPECT_EQ(fake.calls("cuCtxSetCurrent"), switches);  // no layout built, the device untouched
  // prepareBlock refuses the same text as well, still with only the one load.
  EXPECT_FALSE(worker->prepareBlock(mark.block, mark.block.sourceText(), &*layout, 100));
  EXPECT_EQ(fake.calls("cuModuleLoadDataEx"), 1u);
}

// A refusal that comes from one block's record or range is not held
// against the text: another block with the same text is taken.
TEST_F(CudaWorkerTest, LayoutRefusalsAreNotRemembered) {
  SourceView text = testPtx(kMarkTokens, "mark", 48, 2);
  MarkBlock shortRecord(1000, text);
  // The layout is built from the full 48-byte record, so the refusal below comes from the record
  // alone.
  std::optional<ParLayout> layout = shortRecord.layout(*worker, 1000);
  ASSERT_TRUE(layout);
  // Cut to 40 bytes, short of the 48 the tokens declare.
  shortRecord.block.args.resize(40);
  EXPECT_FALSE(worker->takesBlock(shortRecord.block, text, &*layout));
  MarkBlock good(1000, text);
  // Same text and same layout with a whole record: taken, so the earlier refusal did not mark the
  // text.
  EXPECT_TRUE(worker->takesBlock(good.block, text, &*layout));
  EXPECT_EQ(failedCount(*worker), 0u);
}

// --- Tiles the worker refuses, leaving them as they were.

struct TileCase {
  // The tile's item range, lo inclusive and hi exclusive, as ParTile(0, 0, 1000) covers items 0
  // through 999.
  const char* name;
  int64_t lo, hi;
};

class CudaTileRefusalTest : public CudaWorkerTest,
                            public ::testing::WithParamInterface<TileCase> {};

TEST_P(CudaTileRefusalTest, RefusesWithoutTouchingTheTile) {
  MarkBlock mark(1000);
  std::optional<ParLayout> layout = mark.layout(*worker, 1000);
  ASSERT_TRUE(layout);
  // Prepared for tiles of at most 100 items over the block's 1000.
  ASSERT_TRUE(worker->prepareBlock(mark.block, mark.block.sourceText(), &*layout, 100));
  auto tile = std::make_shared<ParTile>(4, GetParam().lo, GetParam().hi);
  // The description is taken before the attempt, so any change made by a refused issue would show.
  const std::string before = tile->describe();
  EXPECT_FALSE(worker->issueTile(tile, mark.block, mark.block.sourceText(), &*layout));
  EXPECT_EQ(tile->describe(), before);
  EXPECT_EQ(tile->worker, nullptr);
  EXPECT_EQ(fake.launchCount(), 0);
  EXPECT_FALSE(worker->isLost());
  // The worker still takes a good tile afterwards.
  auto good = std::make_shared<ParTile>(5, 900, 1000);
  EXPECT_TRUE(worker->issueTile(good, mark.block, mark.block.sourceText(), &*layout));
  EXPECT_EQ(worker->pollTile(), good);
  // With the good tile already polled, drain has nothing to wait for.
  worker->drain();
  worker->endBlock();
  // Only the good tile's items are checked; every refused row leaves the rest of y at 0.
  for (int64_t i = 900; i < 1000; ++i) EXPECT_EQ(mark.y[static_cast<size_t>(i)], 7.0f) << i;
}

// Rows: zero items, lo above hi, 101 items against a prepared 100, an end past item 1000, and a
// start before 0.
INSTANTIATE_TEST_SUITE_P(Tiles, CudaTileRefusalTest,
                         ::testing::Values(TileCase{"empty", 5, 5}, TileCase{"inverted", 10, 5},
                                           TileCase{"longer than prepared", 0, 101},
                                           TileCase{"past the block", 950, 1001},
                                           TileCase{"before the block", -1, 10}),
                         ot::testing::RowName());

TEST_F(CudaWorkerTest, NoTilesWithoutAPreparedBlock) {
  MarkBlock mark(1000);
  std::optional<ParLayout> layout = mark.layout(*worker, 1000);
  ASSERT_TRUE(layout);
  auto tile = std::make_shared<ParTile>(0, 0, 10);
  // No block has been prepared yet, so the tile is refused.
  EXPECT_FALSE(worker->issueTile(tile, mark.block, mark.block.sourceText(), &*layout));
  // A tile size of 0 and a null layout are each refused, and after both refusals a tile is still
  // refused.
  EXPECT_FALSE(worker->prepareBlock(mark.block, mark.block.sourceText(), &*layout, 0));
  EXPECT_FALSE(worker->prepareBlock(mark.block, mark.block.sourceText(), nullptr, 100));
  EXPECT_FALSE(worker->issueTile(tile, mark.block, mark.block.sourceText(), &*layout));
  ASSERT_TRUE(worker->prepareBlock(mark.block, mark.block.sourceText(), &*layout, 100));
  worker->endBlock();
  // After endBlock the prepared block is gone, so tiles are refused again.
  EXPECT_FALSE(worker->issueTile(tile, mark.block, mark.block.sourceText(), &*layout));
  // No launch happened at any point in this test.
  EXPECT_EQ(fake.launchCount(), 0);
}

}  // namespace
}  // namespace ot
