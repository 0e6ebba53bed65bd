// Checks for a block driven on a GPU worker whose clones ran out after its
// first tiles: a tile whose reductions had no clone to go into came back.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "par/testing/worker_driver.h"

namespace ot::testing {

// Tiles 0 to finished - 1 were collected and `back` tiles handed back, each
// marked inPlace exactly when `marked`, the first with `worker`'s line.
inline void expectHandedBackUnmerged(const DriveStats& run, const std::string& report,
                                     const std::string& worker, int64_t finished, size_t back,
                                     bool marked) {
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.finished);
  EXPECT_TRUE(run.faults.empty()) << ::testing::PrintToString(run.faults);
  std::vector<int64_t> collected(static_cast<size_t>(finished));
  std::iota(collected.begin(), collected.end(), 0);
  EXPECT_EQ(run.collected, collected);
  EXPECT_EQ(run.unfinished.size(), back);
  EXPECT_EQ(run.unrecoverable, marked);
  for (const std::shared_ptr<ParTile>& tile : run.unfinished) {
    EXPECT_EQ(tile->inPlace, marked) << tile->index;
  }
  const std::string line = "par: tile " + std::to_string(finished) + " handed back by " + worker +
                           ": its reductions are merged into a clone of the block, which it did "
                           "not make" +
                           (marked ? "; it already changed the program's memory\n" : "\n");
  EXPECT_NE(report.find(line), std::string::npos) << report;
}

}  // namespace ot::testing
