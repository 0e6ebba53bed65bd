// The runtime's once-filled state under concurrent first use: one tile size,
// one program store, one lane pool, and one record per block name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "par/block_records.h"
#include "par/config.h"
#include "par/cpu_lanes.h"
#include "par/learned_settings.h"

namespace ot {
namespace {

TEST(OnceState, ConcurrentFirstUseYieldsOneOfEach) {
  char pattern[] = "/tmp/ot-once-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  setenv("OTK_SETTINGS_DIR", pattern, 1);
  setenv("OT_PAR_TILE_MB", "12", 1);
  setenv("OT_PAR_THREADS", "3", 1);

  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<int64_t> tiles(kThreads);
  std::vector<const Settings*> stores(kThreads);
  std::vector<const std::vector<ParCpuLane*>*> pools(kThreads);
  std::vector<std::vector<uint32_t>> indexes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // start together
      tiles[t] = tileMegabytes();
      stores[t] = &programSettings();
      pools[t] = &lanePool();
      for (int name = 0; name < 20; ++name) {
        indexes[t].push_back(blockRecordIndex("block-" + std::to_string((name + t) % 20)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(tiles[t], 12);
    EXPECT_EQ(stores[t], stores[0]);
    EXPECT_EQ(pools[t], pools[0]);
    for (int name = 0; name < 20; ++name) {
      // Every thread sees the same index for the same name.
      EXPECT_EQ(indexes[t][name], indexes[0][(name + t) % 20]);
    }
  }
  EXPECT_EQ(pools[0]->size(), 3u);
  std::vector<bool> used(20, false);
  for (uint32_t index : indexes[0]) {
    ASSERT_LT(index, 20u);
    EXPECT_FALSE(used[index]);  // twenty names, twenty records
    used[index] = true;
  }
  unsetenv("OTK_SETTINGS_DIR");
  rmdir(pattern);
}

}  // namespace
}  // namespace ot
