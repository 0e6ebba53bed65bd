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
