#include "monitor/state/monitor_state.h"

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

// Announced nodes are capped; past the cap a newcomer takes the place of the
// announced node that has not answered for longest, once that has lasted
// the silence, and nodes given by -at neither count nor go.
TEST(AddAnnouncedNode, PastTheCapReplacesOnlyTheNodeSilentLongestOnceItIsSilentLongEnough) {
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
  state.nodes[1]->online = true;             // 10.0.0.0, added first: answers, so it stays
  state.nodes[2]->lastSeenMicros = 50 * kSecond;  // 10.0.0.1: answered lately
  // 10.0.0.2, added at 2 s and never seen, is the one silent longest.
  const int64_t silentSince = 2 * kSecond;
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.1", 7227, silentSince + kAnnouncedSilenceMicros - 1),
            Announcement::refused);
  ASSERT_EQ(state.nodes.size(), kAnnouncedNodesMax + 1);
  EXPECT_EQ(state.nodes[3]->key, "10.0.0.2:7227");

  const int64_t now = silentSince + kAnnouncedSilenceMicros;
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.1", 7227, now), Announcement::replaced);
  ASSERT_EQ(state.nodes.size(), kAnnouncedNodesMax + 1);
  EXPECT_EQ(state.nodes[3]->key, "10.0.0.3:7227");
  EXPECT_EQ(state.nodes[0]->key, "at-host:7227");
  EXPECT_EQ(state.nodes[1]->key, "10.0.0.0:7227");
  EXPECT_EQ(state.nodes[2]->key, "10.0.0.1:7227");
  EXPECT_EQ(state.nodes.back()->key, "10.0.1.1:7227");
  EXPECT_TRUE(state.nodes.back()->announced);
  EXPECT_EQ(state.nodes.back()->addedMicros, now);
  // The next newcomer at the same time: 10.0.0.3 has been silent 59 s.
  EXPECT_EQ(addAnnouncedNode(state, "10.0.1.2", 7227, now), Announcement::refused);
  // -at nodes are the user's own list: never capped.
  addNode(state, "another-at-host", 7227);
  EXPECT_EQ(state.nodes.size(), kAnnouncedNodesMax + 2);
}

TEST(AddProgram, NumbersProgramsFromOneAndKeepsThemAll) {
  MonitorState state;
  for (uint32_t id = 1; id <= 3; ++id) {
    const std::shared_ptr<MonProgram> program = addProgram(state);
    EXPECT_EQ(program->id, id);
    EXPECT_TRUE(program->live);
    program->live = false;
  }
  EXPECT_EQ(state.programs.size(), 3u);
  EXPECT_EQ(state.programCounter, 3u);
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
