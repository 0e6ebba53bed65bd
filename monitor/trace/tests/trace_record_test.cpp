#include "monitor/trace/trace_record.h"

#include "monitor/trace/traced_program.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/feed/feed_snapshot.h"

namespace ot {
namespace {

using Record = std::array<uint8_t, kTraceRecordBytes>;
using Counts = std::vector<std::pair<std::string, int64_t>>;

// A record of the kind about worker `index`, with the value in bytes 4-7 and
// the payload's first bytes.
Record record(uint8_t kind, uint8_t index = 0, uint32_t value = 0, std::string payload = "") {
  Record r{};
  r[0] = kind;
  r[1] = index;
  r[2] = 0xEE;  // bytes 2-3 are not read
  r[3] = 0xEE;
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(value >> (8 * i));
  std::memcpy(r.data() + 8, payload.data(), std::min<size_t>(payload.size(), kTraceTextMax));
  return r;
}
Record named(uint8_t index, std::string name) { return record(kTraceWorkerName, index, 0, std::move(name)); }
Record runTime(uint64_t micros) {
  Record r = record(kTraceRunTime);
  for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<uint8_t>(micros >> (8 * i));
  return r;
}

Counts counts(const Map<Number>& map) {
  Counts out;
  for (const auto& [name, number] : map) out.emplace_back(name, number.integerValue());
  return out;
}

// What the feed shows of a program's counts: those of its current workers'
// names in the order first named, 0 for a name without one.
Counts shownCounts(const std::vector<std::string>& workers, const Counts& all) {
  Counts out;
  for (const std::string& name : workers) {
    const auto shown = [&name](const auto& entry) { return entry.first == name; };
    if (std::any_of(out.begin(), out.end(), shown)) continue;  // a name of two workers: its counts once
    const auto found = std::find_if(all.begin(), all.end(), [&name](const auto& entry) { return entry.first == name; });
    out.emplace_back(name, found == all.end() ? 0 : found->second);
  }
  return out;
}
Counts shownCounts(const std::vector<std::string>& workers, const Map<Number>& map) {
  return shownCounts(workers, counts(map));
}

struct Case {
  const char* what;
  std::vector<Record> records;
  std::string block;
  std::vector<std::string> workers;
  Counts out;
  Counts done;
  uint32_t run = 0;
  int64_t lastRunMicros = 0;
};

class ApplyTraceRecord : public ::testing::TestWithParam<Case> {};

void expectShowsBesideCounts(const MonProgram& program, const Case& c) {
  EXPECT_EQ(program.block, c.block);
  EXPECT_EQ(program.workers, c.workers);
  EXPECT_EQ(program.run, c.run);
  EXPECT_EQ(program.lastRunMicros, c.lastRunMicros);
}

TEST_P(ApplyTraceRecord, ChangesTheProgramAsItsKindSays) {
  const Case& c = GetParam();
  MonProgram program;
  for (const Record& r : c.records) applyTraceRecord(program, r);
  expectShowsBesideCounts(program, c);
  EXPECT_EQ(counts(program.out), c.out);
  EXPECT_EQ(counts(program.done), c.done);
}

TEST_P(ApplyTraceRecord, AReadersCopyShowsTheSameOnceCopiedIn) {
  const Case& c = GetParam();
  TracedProgram traced;
  for (const Record& r : c.records) traced.apply(r);
  MonProgram shared;
  shared.id = 9;
  shared.live = true;
  traced.publishTo(shared);
  expectShowsBesideCounts(shared, c);
  // The shared entry holds the counts of the current workers only.
  EXPECT_EQ(counts(shared.out), shownCounts(c.workers, c.out));
  EXPECT_EQ(counts(shared.done), shownCounts(c.workers, c.done));
  EXPECT_EQ(shared.id, 9u);  // what records do not change stays
  EXPECT_TRUE(shared.live);
}

TEST(TracedProgram, KeepsCountingRightWhenNamesAndRunsChangeBetweenTiles) {
  // Counts cached by index must follow renames, new names that move the
  // map's entries, run starts and run ends, exactly as applyTraceRecord does.
  std::vector<Record> records;
  for (int round = 0; round < 40; ++round) {
    const uint8_t index = static_cast<uint8_t>(round % 5);
    records.push_back(record(kTraceTileIssued, index));
    records.push_back(record(kTraceTileIssued, static_cast<uint8_t>(index + 1)));
    if (round % 3 == 0) records.push_back(named(index, "w" + std::to_string(round % 7)));
    records.push_back(record(kTraceTileDone, index));
    if (round % 11 == 0) records.push_back(runTime(static_cast<uint64_t>(round)));
    if (round % 17 == 0) records.push_back(record(kTraceRunStart, 0, static_cast<uint32_t>(round)));
    records.push_back(record(kTraceTileDone, static_cast<uint8_t>(index + 2)));
  }
  MonProgram expected;
  TracedProgram traced;
  MonProgram shared;
  for (const Record& r : records) {
    applyTraceRecord(expected, r);
    traced.apply(r);
    traced.publishTo(shared);
    ASSERT_EQ(counts(shared.out), shownCounts(expected.workers, expected.out));
    ASSERT_EQ(counts(shared.done), shownCounts(expected.workers, expected.done));
  }
  EXPECT_EQ(shared.workers, expected.workers);
  EXPECT_EQ(shared.run, expected.run);
}

// A sender that names worker 0 afresh before every tile: the names kept
// stay within the bound, the current workers' counts are never let go
// (worker 1 keeps one name throughout), a name with a tile in flight
// outlasts those without, one used lately outlasts those unused longer,
// and a let-go name that comes back counts from 0.
TEST(TracedProgram, KeepsCountsForABoundedNumberOfNamesLettingGoTheUnusedOnes) {
  TracedProgram traced;
  MonProgram shared;
  traced.apply(named(1, "steady"));
  traced.apply(named(0, "early"));
  traced.apply(record(kTraceTileDone, 0));
  traced.apply(named(0, "in-flight"));
  traced.apply(record(kTraceTileIssued, 0));
  constexpr int kFresh = 5000;
  for (int i = 0; i < kFresh; ++i) {
    traced.apply(named(0, "fresh-" + std::to_string(i)));
    traced.apply(record(kTraceTileDone, 0));
    traced.apply(record(kTraceTileDone, 1));
    if (i % 100 == 0) {
      traced.apply(named(0, "lately"));  // used again and again: never unused longest
      traced.apply(record(kTraceTileDone, 0));
    }
    ASSERT_LE(traced.namesHeld(), kTraceNamesMax);
  }
  traced.publishTo(shared);
  ASSERT_EQ(shared.workers, (std::vector<std::string>{"fresh-4999", "steady"}));
  EXPECT_EQ(shared.shownWorkers[0].done, 1);
  EXPECT_EQ(shared.shownWorkers[1].done, kFresh);
  EXPECT_EQ(mapGet(shared.done, "steady")->integerValue(), kFresh);
  EXPECT_EQ(shared.done.size(), 2u) << "the shared entry holds the current workers' counts only";
  const auto countsOf = [&](const std::string& name) {
    traced.apply(named(0, name));
    traced.publishTo(shared);
    return std::pair{shared.shownWorkers[0].out, shared.shownWorkers[0].done};
  };
  EXPECT_EQ(countsOf("lately"), (std::pair<int64_t, int64_t>{0, kFresh / 100}));
  EXPECT_EQ(countsOf("in-flight"), (std::pair<int64_t, int64_t>{1, 0}));
  EXPECT_EQ(countsOf("fresh-4990"), (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(countsOf("early"), (std::pair<int64_t, int64_t>{0, 0})) << "let go, it counts from 0 again";
  EXPECT_EQ(countsOf("fresh-10"), (std::pair<int64_t, int64_t>{0, 0}));
}

// The feed writes a reader's entry from the counts it keeps by index and the
// names' texts it keeps, and an entry filled by hand from its names: after
// every record both must read the same, while names arrive after their
// tiles, change, repeat, need escaping and go with a run start.
TEST(TracedProgram, ShowsInTheFeedWhatItsNamesAndCountsSay) {
  std::vector<Record> records;
  for (int round = 0; round < 30; ++round) {
    const uint8_t index = static_cast<uint8_t>(round % 4);
    records.push_back(record(kTraceTileIssued, static_cast<uint8_t>(index + 1)));
    records.push_back(record(kTraceTileDone, index));
    if (round % 3 == 0) {
      records.push_back(named(index, (round % 2 ? "w\"" : "\xFFw") + std::to_string(round % 5)));
    }
    if (round % 7 == 0) records.push_back(named(static_cast<uint8_t>(index + 2), "dup"));
    if (round % 11 == 5) records.push_back(runTime(static_cast<uint64_t>(round)));
    if (round % 13 == 12) records.push_back(record(kTraceRunStart, 0, static_cast<uint32_t>(round)));
  }
  const auto withoutClock = [](const std::string& json) { return json.substr(json.find(",\"nodes\"")); };
  MonitorState state;
  const std::shared_ptr<MonProgram> shared = addProgram(state);
  TracedProgram traced;
  std::string shown;
  for (size_t i = 0; i < records.size(); ++i) {
    traced.apply(records[i]);
    traced.publishTo(*shared);
    shown = buildFeedJson(state);
    MonitorState byName;
    *addProgram(byName) = *shared;
    byName.programs[0]->shownWorkers.clear();
    ASSERT_EQ(withoutClock(shown), withoutClock(buildFeedJson(byName))) << "after record " << i;
  }
  EXPECT_NE(shown.find(R"({"name":"dup","out":)"), std::string::npos) << shown;
}

const std::string k40(40, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyTraceRecord,
    ::testing::Values(
        Case{"a name beyond the list fills the gap with question marks",
             {named(3, "vk0")}, "", {"?", "?", "?", "vk0"}},
        Case{"a later name replaces an entry and keeps the rest",
             {named(1, "a"), named(0, "b"), named(1, "c")}, "", {"b", "c"}},
        Case{"a tile of an unnamed worker counts under its index in decimal",
             {named(0, "a"), named(1, "b"), record(kTraceTileIssued, 9)}, "", {"a", "b"}, {{"9", 1}}},
        Case{"a tile done before any issued leaves out at 0 and counts done",
             {named(0, "w"), record(kTraceTileDone, 0)}, "", {"w"}, {{"w", 0}}, {{"w", 1}}},
        Case{"issued and done move out and done",
             {named(0, "vk0"), record(kTraceTileIssued), record(kTraceTileIssued), record(kTraceTileIssued),
              record(kTraceTileDone)},
             "", {"vk0"}, {{"vk0", 2}}, {{"vk0", 1}}},
        Case{"a run start sets the run and clears workers and out but not done",
             {named(0, "a"), record(kTraceTileIssued), record(kTraceTileDone), record(kTraceTileIssued),
              record(kTraceRunStart, 0, 7)},
             "", {}, {}, {{"a", 1}}, 7},
        Case{"a run's time sets lastRunMicros and clears out only",
             {record(kTraceRunStart, 0, 2), named(0, "a"), record(kTraceTileIssued), record(kTraceTileDone),
              record(kTraceTileIssued), runTime(1234)},
             "", {"a"}, {}, {{"a", 1}}, 2, 1234},
        Case{"a run number at or above 2^31 stays unsigned",
             {record(kTraceRunStart, 0, 0x80000001u)}, "", {}, {}, {}, 0x80000001u},
        Case{"a run time at or above 2^63 reads as a negative signed value",
             {runTime(UINT64_MAX)}, "", {}, {}, {}, 0, -1},
        Case{"the block name", {record(kTraceBlockName, 0, 0, "saxpy")}, "saxpy"},
        Case{"a 40-byte payload of non-zero bytes is a 40-byte text",
             {record(kTraceBlockName, 0, 0, k40), named(0, k40)}, k40, {k40}},
        Case{"a payload that starts with a zero byte is the empty text",
             {record(kTraceBlockName, 0, 0, std::string("\0x", 2)), named(0, std::string("\0y", 2))}, "", {""}},
        Case{"a text ends at its first zero byte",
             {record(kTraceBlockName, 0, 0, std::string("ab\0cd", 5))}, "ab"},
        Case{"two workers with one name share their counts",
             {named(0, "x"), named(1, "x"), record(kTraceTileIssued, 0), record(kTraceTileIssued, 1)},
             "", {"x", "x"}, {{"x", 2}}},
        Case{"kinds outside the table change nothing",
             {record(0, 0, 5, "a"), record(6, 0, 5, "a"), record(8, 0, 5, "a"), record(255, 0, 5, "a")}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(TraceHeader, OpensWithTheTwoLettersOnly) {
  std::array<uint8_t, kTraceHeaderBytes> header{};
  header.fill(0xFF);
  header[0] = 'O';
  header[1] = 'T';
  EXPECT_TRUE(isTraceHeader(header));  // any 14 bytes after them
  header[1] = 'X';
  EXPECT_FALSE(isTraceHeader(header));
  header[0] = 'o';
  header[1] = 'T';
  EXPECT_FALSE(isTraceHeader(header));
}

TEST(AddToCount, NeverGoesBelowZeroNorWraps) {
  Map<Number> counts;
  addToCount(counts, "a", -5);
  EXPECT_EQ(mapGet(counts, "a")->integerValue(), 0);
  mapSet(counts, "a", Number{INT64_MAX});
  addToCount(counts, "a", 1);
  EXPECT_EQ(mapGet(counts, "a")->integerValue(), INT64_MAX);
  mapSet(counts, "b", Number{2.9});  // a floating count reads truncated
  addToCount(counts, "b", 1);
  EXPECT_EQ(mapGet(counts, "b")->integerValue(), 3);
}

}  // namespace
}  // namespace ot
