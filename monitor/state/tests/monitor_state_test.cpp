#include "monitor/state/monitor_state.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace ot {
namespace {

TEST(AddNode, WatchesEachKeyOnceComparingItsBytes) {
  MonitorState state;
  addNode(state, "gpu1", 7227);
  addNode(state, "gpu2", 9000);
  addNode(state, "gpu1", 7227);  // the same key
  addNode(state, "GPU1", 7227);  // case matters
  addNode(state, "gpu1", 7228);
  addNode(state, "", 7227);      // an empty host is a node too
  ASSERT_EQ(state.nodes.size(), 5u);
  const char* keys[] = {"gpu1:7227", "gpu2:9000", "GPU1:7227", "gpu1:7228", ":7227"};
  for (size_t i = 0; i < state.nodes.size(); ++i) EXPECT_EQ(state.nodes[i]->key, keys[i]);
  const MonNode& node = *state.nodes[1];
  EXPECT_EQ(node.host, "gpu2");
  EXPECT_EQ(node.port, 9000);
  EXPECT_FALSE(node.online);
  EXPECT_FALSE(node.worker);
  EXPECT_FALSE(node.remoteName);
  EXPECT_EQ(node.lastSeenMicros, 0);
}

// Announced nodes are capped; past the cap a newcomer takes the place of
// an announced node that never answered and whose check failed (the one
// added first), failing that of one that answered but has failed every
// check for 60 s (silent longest), never that of one that answered within
// that, is online or whose first check is still running; nodes given by
// -at neither count nor go.
TEST(AddAnnouncedNode, PastTheCapReplacesANodeThatNeverAnsweredOnceItsCheckFailedThenOneSilentLong) {
  constexpr int64_t kSecond = 1'000'000;
  MonitorState state;
  addNode(state, "at-host", 7227);
  for (size_t i = 0; i < kAnnouncedNodesMax; ++i) {
    EXPECT_EQ(addAnnouncedNode(state, "10.0.0." + std::to_string(i), 7227, static_cast<int64_t>(i) * kSecond),
              Announcement::added);
  }
  EXPECT_EQ(addAnnouncedNode(state, "10.0.0.5", 7227, 200 * kSecond), Announcement::known);
  ASSERT_EQ(state.nodes.size(), kAnnouncedNodesMax + 1);
  EXPECT_FALSE(state.nodes[0]->announced);
  EXPECT_TRUE(state.nodes[1]->announced);
  EXPECT_EQ(state.nodes[3]->addedMicros, 2 * kSecond);
  // Every announced node answered, the last time 50 s ago, and is offline now: none gives way.
  for (size_t i = 1; i < state.nodes.size(); ++i) {
    state.nodes[i]->checked = true;
    state.nodes[i]->answered = true;
    state.nodes[i]->lastSeenMicros = 250 * kSecond;
  }
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.1", 7227, 300 * kSecond), Announcement::refused);
  // 10.0.0.2 and 10.0.0.7 never answered; 10.0.0.2 is still in its first check.
  state.nodes[3]->answered = false;
  state.nodes[3]->checked = false;
  state.nodes[8]->answered = false;
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.1", 7227, 300 * kSecond), Announcement::replaced);
  ASSERT_EQ(state.nodes.size(), kAnnouncedNodesMax + 1);
  EXPECT_EQ(state.nodes[3]->key, "10.0.0.2:7227");
  EXPECT_EQ(state.nodes[8]->key, "10.0.0.8:7227");
  EXPECT_EQ(state.nodes[0]->key, "at-host:7227");
  EXPECT_EQ(state.nodes.back()->key, "10.0.1.1:7227");
  EXPECT_TRUE(state.nodes.back()->announced);
  EXPECT_EQ(state.nodes.back()->addedMicros, 300 * kSecond);
  // The newcomer has not been checked: the next one finds no place until
  // 10.0.0.2's check fails, and then takes that.
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.2", 7227, 300 * kSecond), Announcement::refused);
  state.nodes[3]->checked = true;
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.2", 7227, 301 * kSecond), Announcement::replaced);
  EXPECT_EQ(state.nodes[3]->key, "10.0.0.3:7227");
  // Once a node that answered has failed every check for the silence, it
  // gives way: the one silent longest, never one online now.
  const auto node = [&state](const std::string& host) {
    const auto found = std::find_if(state.nodes.begin(), state.nodes.end(),
                                    [&host](const auto& n) { return n->host == host; });
    return found == state.nodes.end() ? nullptr : found->get();
  };
  node("10.0.0.40")->lastSeenMicros = 240 * kSecond;
  node("10.0.0.41")->lastSeenMicros = 100 * kSecond;
  node("10.0.0.41")->online = true;
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.3", 7227, 299 * kSecond), Announcement::refused);
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.3", 7227, 300 * kSecond), Announcement::replaced);
  EXPECT_EQ(node("10.0.0.40"), nullptr);
  EXPECT_NE(node("10.0.0.41"), nullptr);
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.4", 7227, 309 * kSecond), Announcement::refused);
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.4", 7227, 310 * kSecond), Announcement::replaced);
  EXPECT_NE(node("10.0.0.41"), nullptr);
  EXPECT_EQ(state.nodes.size(), kAnnouncedNodesMax + 1);
  // -at nodes are the user's own list: never capped.
  addNode(state, "another-at-host", 7227);
  EXPECT_EQ(state.nodes.size(), kAnnouncedNodesMax + 2);
}

TEST(AddProgram, NumbersProgramsFromOne) {
  MonitorState state;
  for (uint32_t id = 1; id <= 3; ++id) {
    const std::shared_ptr<MonProgram> program = addProgram(state);
    EXPECT_EQ(program->id, id);
    EXPECT_TRUE(program->live);
  }
  EXPECT_EQ(state.programs.size(), 3u);
  EXPECT_EQ(state.programCounter, 3u);
}

// Connecting in a loop: every live program stays, and of the ended ones the
// latest kEndedProgramsKept by when they ended (not by when they started),
// the others counted as let go.
TEST(EndProgram, KeepsEveryLiveProgramAndTheLatestEndedOnes) {
  MonitorState state;
  const std::shared_ptr<MonProgram> firstLive = addProgram(state);
  const std::shared_ptr<MonProgram> endsLate = addProgram(state);
  const auto end = [&state](MonProgram& program) {
    std::lock_guard<Mutex> hold(state.lock);
    endProgramLocked(state, program);
  };
  constexpr uint64_t kConnections = 20'000;
  for (uint64_t i = 0; i < kConnections; ++i) {
    end(*addProgram(state));
    if (i == kConnections - kEndedProgramsKept / 2) end(*endsLate);
  }
  end(*endsLate);  // ended already: nothing changes
  EXPECT_EQ(state.programsEnded, kConnections + 1);
  EXPECT_EQ(state.programsLetGo, kConnections + 1 - kEndedProgramsKept);
  ASSERT_EQ(state.programs.size(), kEndedProgramsKept + 1);
  EXPECT_EQ(state.programs[0], firstLive);
  EXPECT_TRUE(firstLive->live);
  EXPECT_EQ(state.programs[1], endsLate) << "it started early but ended among the latest";
  EXPECT_EQ(state.programs.back()->id, kConnections + 2);
  for (size_t i = 2; i < state.programs.size(); ++i) {
    EXPECT_FALSE(state.programs[i]->live);
    EXPECT_LT(state.programs[i - 1]->id, state.programs[i]->id);
  }
  EXPECT_EQ(state.programs[2]->id, kConnections + 2 - (kEndedProgramsKept - 2));
}

// Programs that end with 256 workers each (the most a program can name):
// the ended ones kept hold at most kEndedWorkersKept workers in all, the
// oldest let go first; a live program's workers do not count; one with few
// workers that ended late stays.
TEST(EndProgram, KeepsTheEndedProgramsWithinTheirBudgetOfWorkers) {
  MonitorState state;
  const auto end = [&state](MonProgram& program, size_t workers) {
    std::lock_guard<Mutex> hold(state.lock);
    program.workers.assign(workers, std::string(40, 'w'));
    endProgramLocked(state, program);
  };
  const std::shared_ptr<MonProgram> live = addProgram(state);
  live->workers.assign(256, "live");
  end(*addProgram(state), 1);
  constexpr size_t kFull = 3 * kEndedWorkersKept / 256;
  for (size_t i = 0; i < kFull; ++i) end(*addProgram(state), 256);
  const std::shared_ptr<MonProgram> small = addProgram(state);
  end(*small, 2);
  end(*addProgram(state), 256);
  size_t workers = 0;
  for (const auto& program : state.programs) workers += program->live ? 0 : program->workers.size();
  EXPECT_EQ(workers, state.endedWorkersKept);
  EXPECT_LE(workers, kEndedWorkersKept);
  EXPECT_GT(workers, kEndedWorkersKept - 256) << "no more let go than the budget needs";
  EXPECT_EQ(state.programsLetGo + state.programs.size() - 1, state.programsEnded);
  EXPECT_EQ(state.programs.front(), live);
  EXPECT_TRUE(std::find(state.programs.begin(), state.programs.end(), small) != state.programs.end());
  EXPECT_EQ(state.programs.back()->id, state.programCounter);
  EXPECT_EQ(state.programs[1]->id, state.programCounter - state.programs.size() + 2) << "the oldest went first";
}

TEST(Describe, CutsEachFieldToItsLow16Bits) {
  MonNode node;
  node.port = 7227;
  node.online = true;
  node.lastSeenMicros = 0x1'0000'FFFF;  // low 16 bits: -1 signed
  EXPECT_EQ(node.describe(), "<MonNode>(7227, 1, -1)");
  MonProgram program;
  program.id = 0x10003;
  program.run = 0x20005;
  program.lastRunMicros = 0x18000;  // low 16 bits: -32768 signed
  EXPECT_EQ(program.describe(), "<MonProgram>(3, 5, -32768, 0)");
}

}  // namespace
}  // namespace ot
